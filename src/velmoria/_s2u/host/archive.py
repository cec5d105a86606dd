"""NPZ archives read without trusting the sizes they declare.

An NPZ archive is a zip file whose members are arrays in the NumPy array format (NPY). `_Npz`
indexes every member by its header alone, inflating nothing else: object arrays are refused,
as NumPy refuses them without pickles, and a member's declared shape and element type must
account for exactly the bytes its zip entry declares, bytes that the entry's compressed data
can hold (stored data is as long as it declares; deflated data expands at most 1032 times).
A member's data is inflated only when it is read, a piece at a time into an array of the
checked size, so no allocation follows a size that the archive does not back. `_Arrays` is the
archive as a mapping of every member by name that reads a member when it is first asked for.
"""

import ast
import os
import struct
import zipfile
import zlib
from collections.abc import Mapping

import numpy as np

__all__ = ["_Npz", "_Arrays"]

# Magic of an NPY member, and the longest header read (NumPy's own limit).
_NPY_MAGIC = b"\x93NUMPY"
_MAX_HEADER = 10000
# Most bytes one compressed byte of a deflate stream can stand for (a run of 258 bytes coded
# in two bits), with room for the stream's own framing on tiny members.
_DEFLATE_RATIO = 1032
_DEFLATE_SLACK = 1024
# Bytes inflated at a time while a member is read.
_PIECE = 1 << 20
_NOT_NPZ = "not an NPZ archive of named arrays"
_OBJECTS = "Object arrays cannot be loaded when allow_pickle=False"
# What the zip reader raises for a damaged archive or entry.
_ZIP_FAULTS = (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, struct.error,
               NotImplementedError, RuntimeError, UnicodeDecodeError)


class _Member:
    """One indexed member: its zip entry and, for an NPY member, its header."""

    __slots__ = ("info", "npy", "shape", "fortran", "dtype", "start")

    def __init__(self, info, npy, shape=None, fortran=False, dtype=None, start=0):
        self.info = info
        self.npy = npy
        self.shape = shape
        self.fortran = fortran
        self.dtype = dtype
        self.start = start


class _Npz:
    """An NPZ archive opened for reading: `source` is a path (only a regular file is opened)
    or an open binary file (left open); `what` names the archive in messages.

    `members` maps every member name (an NPY member's without its ".npy") to its `_Member`, in
    archive order; `read(name)` returns an NPY member's array, and another member's bytes, as
    `numpy.load` would. A file that is no zip archive raises `ValueError` (the operating
    system's error when it cannot be opened); a member that is refused raises `ValueError`
    naming it, before any member's data is inflated.
    """

    def __init__(self, source, what):
        from ..._files import open_regular

        self.what = what
        if isinstance(source, (str, bytes, os.PathLike)):
            self._fh = open_regular(source)
            self._own = True
        else:
            self._fh = source
            self._own = False
        try:
            start = self._fh.tell()
            end = self._fh.seek(0, os.SEEK_END)
            self._fh.seek(start)
            head = self._fh.read(6)
            self._fh.seek(start)
            if head.startswith(_NPY_MAGIC):
                raise ValueError(f"{what}: {_NOT_NPZ}")
            try:
                self._zf = zipfile.ZipFile(self._fh)
            except _ZIP_FAULTS as e:
                raise ValueError(f"{what}: {_NOT_NPZ} ({e})") from None
            self.members = {}
            for info in self._zf.infolist():
                _backed(info, what, end)
                name = info.filename
                if name.endswith(".npy"):
                    self.members[name[:-4]] = self._index(info)
                else:
                    self.members[name] = _Member(info, False)
        except BaseException:
            self.close()
            raise

    def read(self, name):
        """The array (or, for a member that is no NPY file, the bytes) of member `name`."""
        m = self.members[name]
        info = m.info
        try:
            with self._zf.open(info) as f:
                if not m.npy:
                    return _read_bytes(f, np.empty(info.file_size, np.uint8), name, self.what).tobytes()
                shape, fortran, dtype, start = _npy_header(f, name, self.what)
                if (shape, fortran, dtype, start) != (m.shape, m.fortran, m.dtype, m.start):
                    raise ValueError(f"{self.what}: member {name!r} changed since it was indexed")
                arr = np.empty(_count(shape), dtype=dtype)
                if dtype.itemsize:
                    _read_bytes(f, arr.view(np.uint8), name, self.what)
        except _ZIP_FAULTS as e:
            raise ValueError(f"{self.what}: member {name!r} cannot be read ({e})") from None
        if fortran:
            return arr.reshape(shape[::-1]).transpose()
        return arr.reshape(shape)

    def close(self):
        zf = getattr(self, "_zf", None)
        if zf is not None:
            zf.close()
        if self._own:
            self._fh.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _index(self, info):
        name = info.filename[:-4]
        try:
            with self._zf.open(info) as f:
                shape, fortran, dtype, start = _npy_header(f, name, self.what)
        except _ZIP_FAULTS as e:
            raise ValueError(f"{self.what}: member {name!r} cannot be read ({e})") from None
        if dtype.hasobject:
            raise ValueError(f"{self.what}: member {name!r}: {_OBJECTS}")
        declared = start + _count(shape) * dtype.itemsize
        if declared != info.file_size:
            raise ValueError(
                f"{self.what}: member {name!r} declares {_count(shape) * dtype.itemsize} bytes of "
                f"{dtype} {shape}, but its entry holds {info.file_size - start}"
            )
        return _Member(info, True, shape, fortran, dtype, start)


class _Arrays(Mapping):
    """Every member of an NPZ archive by name, in archive order; a member is read when it is
    first asked for and then kept. While `z` (an open `_Npz`) is attached it is read from;
    afterwards the archive is opened again at `path` for each member not read yet."""

    def __init__(self, z, path):
        self._z = z
        self._path = path
        self._what = z.what
        self._names = list(z.members)
        self._known = frozenset(self._names)
        self._got = {}

    def __getitem__(self, name):
        got = self._got
        if name in got:
            return got[name]
        if name not in self._known:
            raise KeyError(name)
        if self._z is not None:
            v = self._z.read(name)
        else:
            with _Npz(self._path, self._what) as z:
                v = z.read(name)
        got[name] = v
        return v

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def __contains__(self, name):
        return name in self._known

    def _detach(self, keep=()):
        """Read now those of the members `keep` that the archive holds, and let go of the
        open archive."""
        for name in keep:
            if name in self._known:
                self[name]
        self._z = None


def _backed(info, what, end):
    """Refuse a zip entry whose declared size its stored bytes cannot hold, or whose stored
    bytes would run past `end`, the end of the archive."""
    name = info.filename[:-4] if info.filename.endswith(".npy") else info.filename
    if info.header_offset + info.compress_size > end:
        raise ValueError(
            f"{what}: member {name!r} claims {info.compress_size} stored bytes at {info.header_offset}, "
            f"past the end of the archive at {end}"
        )
    if info.compress_type == zipfile.ZIP_STORED:
        ok = info.file_size == info.compress_size
    elif info.compress_type == zipfile.ZIP_DEFLATED:
        ok = info.file_size <= info.compress_size * _DEFLATE_RATIO + _DEFLATE_SLACK
    else:
        raise ValueError(
            f"{what}: member {name!r} is compressed by method {info.compress_type}; an archive of "
            "arrays holds stored or deflated members"
        )
    if not ok:
        raise ValueError(
            f"{what}: member {name!r} claims {info.file_size} bytes from {info.compress_size} "
            "bytes of stored data"
        )


def _npy_header(f, name, what):
    """(shape, Fortran order, dtype, data offset) read from the NPY header at the start of `f`."""
    def bad(why):
        return ValueError(f"{what}: member {name!r} {why}")

    head = f.read(8)
    if len(head) < 8 or not head.startswith(_NPY_MAGIC):
        raise bad("is not an array file")
    major = head[6]
    if major == 1:
        size = f.read(2)
        n = struct.unpack("<H", size)[0] if len(size) == 2 else None
        encoding = "latin1"
    elif major in (2, 3):
        size = f.read(4)
        n = struct.unpack("<I", size)[0] if len(size) == 4 else None
        encoding = "latin1" if major == 2 else "utf8"
    else:
        raise bad(f"has an array file of version {major}.{head[7]}")
    if n is None or n > _MAX_HEADER:
        raise bad("has a header that is cut short or too long")
    text = f.read(n)
    if len(text) < n:
        raise bad("has a header that is cut short")
    try:
        d = ast.literal_eval(text.decode(encoding))
    except (SyntaxError, ValueError, UnicodeDecodeError, MemoryError, RecursionError, TypeError):
        raise bad("has a header that does not parse") from None
    if not isinstance(d, dict) or set(d) != {"descr", "fortran_order", "shape"}:
        raise bad("has a header without its three keys")
    shape, fortran = d["shape"], d["fortran_order"]
    if (
        not isinstance(shape, tuple)
        or not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in shape)
        or not isinstance(fortran, bool)
    ):
        raise bad(f"declares the shape {shape!r}")
    try:
        dtype = np.lib.format.descr_to_dtype(d["descr"])
    except (TypeError, ValueError) as e:
        raise bad(f"declares the element type {d['descr']!r}") from e
    return shape, fortran, dtype, 8 + len(size) + n


def _count(shape):
    n = 1
    for v in shape:
        n *= v
    return n


def _read_bytes(f, buf, name, what):
    """Fill the uint8 array `buf` from `f`, a piece at a time; returns `buf`."""
    nbytes = len(buf)
    pos = 0
    while pos < nbytes:
        piece = f.read(min(_PIECE, nbytes - pos))
        if not piece:
            raise ValueError(f"{what}: member {name!r} ends after {pos} of its {nbytes} bytes")
        buf[pos : pos + len(piece)] = np.frombuffer(piece, dtype=np.uint8)
        pos += len(piece)
    return buf
