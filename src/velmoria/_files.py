"""Reading files safely: only regular files are opened, and reads fill a buffer whole.

The avatar readers of the front-end and the renderer host process both read through here; the
module loads nothing but the interpreter's own `os` and `stat`, so the host can use it without
loading any of the front-end.
"""

import os
import stat

__all__ = ["MAX_DOCUMENT", "NotARegularFile", "open_regular", "read_capped", "read_into"]

# Largest document (a manifest, a JSON settings file) an avatar reader reads: a few kilobytes
# in practice; one that holds more marks a damaged or hostile avatar.
MAX_DOCUMENT = 16 << 20
_O_OPEN = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)


class NotARegularFile(OSError):
    """The path names something that is not a regular file (a FIFO, a device, a directory)."""


def open_regular(path):
    """Open ``path`` for reading raw bytes when it names a regular file (links followed).

    Only regular files are ever read: the file is opened without waiting (a FIFO would block
    until a writer came) and checked on the open descriptor, so that what is read is what was
    checked; anything else raises `NotARegularFile` before a byte is read.
    """
    fd = os.open(path, _O_OPEN)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise NotARegularFile(f"{os.fsdecode(path)} is not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_capped(path, limit=MAX_DOCUMENT):
    """The bytes of the regular file at ``path``, or None when it holds more than ``limit``
    bytes (no more than ``limit`` + 1 of them are ever read)."""
    with open_regular(path) as fh:
        data = fh.read(limit + 1)
    return None if len(data) > limit else data


def read_into(stream, view):
    """Fill ``view`` from ``stream``; the number of bytes read (short only at the end)."""
    got = 0
    n = len(view)
    while got < n:
        k = stream.readinto(view[got:])
        if not k:
            break
        got += k
    return got
