"""Unfolding of single-file (IMX) avatars into directories."""

from __future__ import annotations

import os

__all__ = ["unfold_imx"]

MANIFEST_NAME = "manifest.json"
_BLOCK = 1 << 20


def _parts(name: str) -> list[str]:
    """The path components of a stored member name; refuses names that could leave the target."""
    if not name or "\x00" in name or "\\" in name:
        raise ValueError(f"IMX member name {name!r} is not a plain relative path")
    if name.startswith("/") or os.path.isabs(name) or (len(name) > 1 and name[1] == ":"):
        raise ValueError(f"IMX member name {name!r} is absolute")
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if not parts:
        raise ValueError(f"IMX member name {name!r} names no file")
    if ".." in parts:
        raise ValueError(f"IMX member name {name!r} climbs out of the avatar")
    return parts


def unfold_imx(source, directory) -> None:
    """Write the members of the IMX avatar file `source` into the existing directory `directory`.

    Member names keep their sub-directories.  When the container holds no "manifest.json" at its top
    but all of its members share one top directory, that directory is dropped so that the manifest
    lands at the top of `directory`.  A later member of the same name replaces an earlier one, like
    the container reader does.  "manifest.json" is written last: it marks a complete unfold.

    Entries may share bytes, but the members written may not add up to more bytes than the
    file holds: a table that points many members at the same bytes would otherwise unfold a
    small file into any amount of disk.

    A file that is no IMX container, a member name that is absolute or climbs out with "..", a member
    that runs past the end of the file, members that add up to more than the file, or a container
    without "manifest.json" raises a value error before anything is written; errors of the file
    system are raised as they come (a source that is no regular file is refused as one).
    """
    from ._files import open_regular
    from ._mirovex2._host.bundle import _imx_toc

    source = os.fspath(source)
    directory = os.fspath(directory)
    if not os.path.isdir(directory):
        raise NotADirectoryError(f"unfold target {directory!r} is not a directory")
    with open_regular(source):  # an unreadable file is the operating system's error
        pass
    toc = _imx_toc(source)
    if toc is None:
        raise ValueError(f"{source}: not an IMX avatar file")

    members: dict[tuple[str, ...], tuple[int, int]] = {}
    for name, off, size in toc:
        members[tuple(_parts(name))] = (off, size)
    if (MANIFEST_NAME,) not in members:
        tops = {k[0] for k in members}
        if len(tops) == 1 and all(len(k) > 1 for k in members):
            members = {k[1:]: v for k, v in members.items()}
    if (MANIFEST_NAME,) not in members:
        raise ValueError(f"{source}: the avatar holds no {MANIFEST_NAME}")
    files = set(members)
    for k in files:
        for i in range(1, len(k)):
            if k[:i] in files:
                raise ValueError(f"{source}: member {'/'.join(k[:i])!r} is both a file and a directory")

    root = os.path.realpath(directory)
    order = sorted(files, key=lambda k: k == (MANIFEST_NAME,))
    with open_regular(source) as fh:
        end = fh.seek(0, os.SEEK_END)
        for key in order:
            off, size = members[key]
            if off > end or size > end - off:
                raise ValueError(f"{source}: member {'/'.join(key)!r} runs past the end of the file")
        total = sum(size for _off, size in members.values())
        if total > end:
            raise ValueError(f"{source}: its members add up to {total} bytes, more than the {end} of the file")
        for key in order:
            off, size = members[key]
            target = os.path.join(root, *key)
            parent = os.path.dirname(target)
            os.makedirs(parent, exist_ok=True)
            real_parent = os.path.realpath(parent)
            if real_parent != root and not real_parent.startswith(root + os.sep):
                raise ValueError(f"{source}: member {'/'.join(key)!r} leaves the target directory")
            fh.seek(off)
            left = size
            with open(target, "xb") as out:
                while left:
                    block = fh.read(min(_BLOCK, left))
                    if not block:
                        raise ValueError(f"{source}: member {'/'.join(key)!r} is cut short")
                    out.write(block)
                    left -= len(block)
