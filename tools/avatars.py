"""Test avatars for the package's own engines, built in temporary directories.

- `write_fixture(path, ...)`: a solvane-1 fixture file (see `velmoria._core` for the format): a
  resting face and mouth shapes from closed to open, BGR.
- `make_solvane2(dirpath, form="dir"|"imx", engine="solvane2-light", ...)`: a solvane-2 avatar as a
  directory (its "manifest.json" and "face.npy") or as one IMX file holding the same members.
- `write_imx(path, members)`: an IMX container; `members` is a dict name -> bytes, or a list of
  (name, bytes) or (name, bytes, offset, size) entries for damaged or hand-placed members.
"""

from __future__ import annotations

import io
import json
import os
import struct

import numpy as np

from velmoria import _core

IMX_MAGIC = b"IMX\x00"


def face(width: int = 64, height: int = 48, rgb=(180, 140, 120)) -> np.ndarray:
    """A flat face picture, height x width x 3, 8-bit."""
    img = np.empty((height, width, 3), np.uint8)
    img[...] = np.asarray(rgb, np.uint8)
    return img


def write_fixture(path, *, width=64, height=48, shapes=4, spt=640, sample_rate=16000,
                  version=_core.FIXTURE_VERSION, extra=b"", cut=0) -> str:
    """A solvane-1 fixture file: picture 0 at rest, then `shapes` mouth shapes, each picture filled
    with its own index in channel 0 (so a test can tell which one came out) and a dark mouth band
    whose height grows with the shape's number.  `extra` appends stray bytes, `cut` drops the last
    bytes (damaged files)."""
    pics = []
    rest = face(width, height, rgb=(120, 140, 180))  # BGR
    rest[..., 0] = 0
    pics.append(rest)
    for i in range(shapes):
        p = rest.copy()
        p[..., 0] = i + 1
        band = max(0, round(i / max(1, shapes - 1) * (height // 4)))
        if band:
            y0 = height * 2 // 3
            p[y0:y0 + band, width // 3:width - width // 3, 1:] //= 5
        pics.append(p)
    head = _core.HEADER.pack(_core.FIXTURE_MAGIC, version, len(pics), width, height, sample_rate, spt)
    data = head + b"".join(p.tobytes() for p in pics) + extra
    if cut:
        data = data[:-cut]
    path = os.fspath(path)
    with open(path, "wb") as fh:
        fh.write(data)
    return path


def write_imx(path, members) -> str:
    """Write an IMX container at ``path``; see the module's description for `members`. Returns the path.

    Head: magic 49 4D 58 00, a 16-bit version (1), a 16-bit entry count; then the table (16-bit
    name length, UTF-8 name, 64-bit absolute offset, 64-bit size per entry), then the member data
    back to back. Every integer is little-endian.
    """
    if isinstance(members, dict):
        members = list(members.items())
    names = [m[0].encode("utf-8") for m in members]
    toc_size = 8 + sum(18 + len(n) for n in names)
    body = io.BytesIO()
    entries = []
    for m, n in zip(members, names):
        data = m[1]
        off = toc_size + body.tell()
        body.write(data)
        size = len(data)
        if len(m) > 2:
            off, size = m[2], m[3]
        entries.append(struct.pack("<H", len(n)) + n + struct.pack("<QQ", off, size))
    with open(path, "wb") as fh:
        fh.write(IMX_MAGIC + b"\x01\x00" + struct.pack("<H", len(members)))
        fh.write(b"".join(entries))
        fh.write(body.getvalue())
    return os.fspath(path)


def tree_members(root):
    """The files under the directory ``root`` as IMX members: (path relative to ``root`` with
    "/" between its parts, bytes), in a fixed order."""
    out = []
    for dp, dn, fn in os.walk(root):
        dn.sort()
        for f in sorted(fn):
            p = os.path.join(dp, f)
            with open(p, "rb") as fh:
                out.append((os.path.relpath(p, root).replace(os.sep, "/"), fh.read()))
    return out


def solvane2_members(*, engine="solvane2-light", manifest=None, image=None, width=64, height=48):
    """The members of a solvane-2 avatar: {"manifest.json": ..., "face.npy": ...}.
    `manifest` entries are merged over the defaults; a value of None removes the key."""
    man = {"engine": engine, "format": 1, "image": "face.npy"}
    for k, v in (manifest or {}).items():
        if v is None:
            man.pop(k, None)
        else:
            man[k] = v
    img = face(width, height) if image is None else image
    buf = io.BytesIO()
    np.save(buf, img, allow_pickle=False)
    return {"manifest.json": json.dumps(man).encode("utf-8"), "face.npy": buf.getvalue()}


def make_solvane2(dirpath, form="dir", **kw) -> str:
    """A solvane-2 avatar under `dirpath`: the directory "avatar" or the file "avatar.imx"."""
    members = solvane2_members(**kw)
    if form == "dir":
        d = os.path.join(os.fspath(dirpath), "avatar")
        os.makedirs(d, exist_ok=True)
        for name, data in members.items():
            with open(os.path.join(d, name), "wb") as fh:
                fh.write(data)
        return d
    if form == "imx":
        return write_imx(os.path.join(os.fspath(dirpath), "avatar.imx"), members)
    raise ValueError(f"unknown avatar form {form!r}")


def pcm(seconds: float, amp: float = 0.3, hz: float = 220.0, sr: int = 16000) -> bytes:
    """A sine tone as 16-bit little-endian PCM."""
    n = int(round(seconds * sr))
    t = np.arange(n) / sr
    return (np.sin(2 * np.pi * hz * t) * amp * 32767).astype("<i2").tobytes()
