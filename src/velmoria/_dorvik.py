"""Engine ids of avatars and models.

An avatar names its engine in its "manifest.json", under the key ``engine`` (``ENGINE_KEY``): one of
the ids of `velmoria.halmsey`.  Mirovex-2 bundles may predate that key: a manifest without it is
still recognised as mirovex-2 when the bundle holds a mirovex-2 model member or the manifest carries
the mirovex-2 keys (``members_sha256``, ``litert_q8gd``, ``dependencies``), and a mirovex-2 bundle
without any manifest reads as an empty one.  A file that is no container at all (a solvane-1 fixture
file) has no manifest.

Avatars come as a directory, an IMX container or a zip archive; the container kind is told by
content, never by the file name. Only directories and regular files are read: a FIFO or a device
is refused before a byte of it is read.
"""

from __future__ import annotations

import json
import os
import zipfile
import zlib

from . import halmsey
from ._errors import InvalidAvatar, refuse
from ._files import MAX_DOCUMENT, NotARegularFile, open_regular, read_capped

__all__ = [
    "ENGINE_KEY",
    "MANIFEST_NAME",
    "Manifest",
    "read_manifest",
    "resolve_engine",
    "engine_id_for_path",
    "is_v2_engine",
]

MANIFEST_NAME = "manifest.json"
ENGINE_KEY = "engine"
_IMX_MAGIC = b"IMX\x00"
_M2_MODEL_MEMBERS = frozenset(
    {"combined_litert.tflite", "combined_litert_q8gd.tflite", "identity.tflite"}
)
_M2_MANIFEST_KEYS = frozenset({"members_sha256", "litert_q8gd", "dependencies"})
_UNUSABLE = "that is not a usable avatar"
# A manifest is a few hundred bytes; a declared size beyond this marks a damaged avatar.
_MAX_MANIFEST = MAX_DOCUMENT


def _too_big(size: int):
    return refuse(InvalidAvatar, _UNUSABLE, f"{MANIFEST_NAME} claims {size} bytes")


class Manifest(dict):
    """A parsed manifest object, with the base names of the avatar's members in `members`."""

    def __init__(self, data=(), members=()):
        super().__init__(data)
        self.members = frozenset(members)


def _base(name: str) -> str:
    return name.rsplit("/", 1)[-1]


def _imx_read(path: str):
    """(member base names, manifest bytes or None) of an IMX container, or None when it is none."""
    from ._mirovex2._host.bundle import _imx_toc

    toc = _imx_toc(path)
    if toc is None:
        return None
    names = [_base(n) for n, _off, _size in toc]
    entry = None
    for n, off, size in toc:  # the later entry of a shared name wins
        if _base(n) == MANIFEST_NAME:
            entry = (off, size)
    data = None
    if entry is not None:
        off, size = entry
        if size > _MAX_MANIFEST:
            raise _too_big(size)
        with open_regular(path) as fh:
            end = fh.seek(0, os.SEEK_END)
            if off < end:
                fh.seek(off)
                data = fh.read(min(size, end - off))
            else:
                data = b""
    return names, data


def _zip_read(fh):
    with zipfile.ZipFile(fh) as zf:
        stored = zf.namelist()
        names = [_base(n) for n in stored]
        pick = None
        for n in stored:
            if _base(n) == MANIFEST_NAME:
                pick = n
        data = None
        if pick is not None:
            size = zf.getinfo(pick).file_size
            if size > _MAX_MANIFEST:
                raise _too_big(size)
            with zf.open(pick) as member:  # never past the declared size
                data = member.read(size)
    return names, data


def _dir_read(path: str):
    names = os.listdir(path)
    mpath = os.path.join(path, MANIFEST_NAME)
    data = None
    if os.path.isfile(mpath):
        data = read_capped(mpath, _MAX_MANIFEST)
        if data is None:
            raise _too_big(os.path.getsize(mpath))
    return names, data


def read_manifest(path):
    """The manifest of the avatar at `path` (directory, IMX container or zip), or None when it has none.

    An avatar that cannot be read raises the operating system's error; one that is neither a directory
    nor a regular file (a FIFO, a device), and a manifest that is not a JSON object in UTF-8, raise
    `InvalidAvatar`.
    """
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if os.path.isdir(path):
        found = _dir_read(path)
    else:
        # Missing or unreadable: the OS error reaches the caller. A FIFO is refused instead of
        # blocking until some writer comes.
        try:
            fh = open_regular(path)
        except NotARegularFile:
            what = f"{path} is neither a directory nor a regular file"
            raise refuse(InvalidAvatar, _UNUSABLE, what) from None
        with fh:
            head = fh.read(8)
            found = _imx_read(path) if head[:4] == _IMX_MAGIC else None
            if found is None:
                if not zipfile.is_zipfile(fh):
                    return None
                try:
                    found = _zip_read(fh)
                except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, RuntimeError,
                        EOFError, ValueError, zlib.error) as e:
                    raise refuse(InvalidAvatar, _UNUSABLE, e) from None
    names, data = found
    if data is None:
        if _M2_MODEL_MEMBERS.intersection(names):
            return Manifest({}, names)
        return None
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise refuse(InvalidAvatar, _UNUSABLE, f"{MANIFEST_NAME} is not JSON in UTF-8: {e}") from None
    if not isinstance(doc, dict):
        raise refuse(
            InvalidAvatar, _UNUSABLE, f"{MANIFEST_NAME} holds {type(doc).__name__}, not an object"
        )
    return Manifest(doc, names)


def resolve_engine(manifest) -> str:
    """The engine id that a manifest (as `read_manifest` returns it) names."""
    if not isinstance(manifest, dict):
        raise refuse(InvalidAvatar, _UNUSABLE, f"{MANIFEST_NAME} is not an object")
    if ENGINE_KEY in manifest:
        eid = manifest[ENGINE_KEY]
        if isinstance(eid, str) and eid.strip():
            return eid.strip()
        raise refuse(
            InvalidAvatar,
            _UNUSABLE,
            f"{MANIFEST_NAME} key {ENGINE_KEY!r} must be a non-empty text, not {eid!r}",
        )
    members = getattr(manifest, "members", frozenset())
    if _M2_MODEL_MEMBERS.intersection(members) or _M2_MANIFEST_KEYS.intersection(manifest):
        return halmsey.ENGINE_MIROVEX2
    raise refuse(InvalidAvatar, _UNUSABLE, f"{MANIFEST_NAME} names no engine (no {ENGINE_KEY!r} key)")


def engine_id_for_path(path) -> str:
    """The engine id of the model or avatar at `path`; a file without a manifest is solvane-1."""
    manifest = read_manifest(path)
    if manifest is None:
        return halmsey.ENGINE_SOLVANE1
    return resolve_engine(manifest)


def is_v2_engine(engine_id) -> bool:
    """True for the engines of the second generation (see `halmsey.V2_ENGINE_IDS`)."""
    return isinstance(engine_id, str) and engine_id in halmsey.V2_ENGINE_IDS
