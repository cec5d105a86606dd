"""Engine adapter of "solvane2-unified" (s2u) avatars.

An s2u avatar, unfolded into a directory (an IMX avatar file unfolds to the same members),
holds:

    manifest.json   {"engine": "solvane2-unified", "format": 1, "pack": "pack",
                     "identity": "identity.npz", "seed": "..."}
    pack/           the model pack: "host.json", "host.npz", "e3fit.json" and the ONNX graphs
                    that "host.json" names (`velmoria._s2u.host.Pack`)
    identity.npz    the avatar's identity archive (`velmoria._s2u.host.Identity`)

Manifest keys: "engine" (required, "solvane2-unified"); "format" (an integer, default 1; a
newer format needs a newer package); "pack" and "identity" (paths relative to the directory,
default "pack" and "identity.npz"; they may not leave it); "seed" (a text or an integer,
default "s2u"): the key from which every seed of a render is derived, so that one avatar
renders the same speech to the same frames every time.

`S2UEngine(directory)` loads the pack and the identity and builds the frame renderer over
them, then renders one silent block end to end, so that an avatar whose parts do not fit
together is refused when it opens, not halfway through a render. Each `frames(chunks)` is a
stream of its own, with an audio buffer and fresh generators seeded from the avatar's key:
the head model's noise from `seed_of("head", key)`, the eye generator from
`seed_of("eyes", key)` and its noise from `seed_of("eye-noise", key)` (the detail sampler
draws its flow noise from seed 0). Frames are made at 25 per second in blocks of `_BLOCK`
frames (fewer when the pack's right context "R" leaves less room in the encoder's 50-frame
window); a block is rendered as soon as the audio reaches R frames beyond it:

1. the encoder reads the 2-second window that ends R frames after the block;
2. per step of 4 frames the detail sampler gives the 69-wide motion rows and the head model
   their head rotation (columns 63-65);
3. the eye generator takes the block's rows with the features' loudness (column 0) as its
   hazard feature and each frame's speech level (RMS of its 640 samples) as the extra one,
   and hands back the rows with their eye columns and the eye-image levels (one shared level
   per frame when the identity carries a calibration);
4. the identity's bank chooses each frame's base frame from the rows' `RKEY` columns;
5. `compose` turns the rows into driving keypoints, and the renderer's `inputs` and `run`
   turn them into 512 x 512 RGB frames, in slices of `_RENDER` frames.

When the audio ends, the frames still owed are rendered with silence as right context: a
render gives ceil(samples / 640) frames. Failures while a render runs pass out of `frames`
unchanged; `S2UInvalid` and `S2UUnavailable` (each with its cause) are raised only while the
engine is built.

Threads: every model session runs on the usable CPUs (at most 4); the models run one after
another, and their idle workers do not spin, so OpenCV's own thread pool (process-wide, and
left as the process has it) takes the CPUs in between for the warp.
"""

from __future__ import annotations

import importlib
import json
import os

import numpy as np

from .._speech import whole_samples

__all__ = ["S2UError", "S2UInvalid", "S2UUnavailable", "S2UEngine"]

MANIFEST_NAME = "manifest.json"
ENGINE_ID = "solvane2-unified"
FORMAT_VERSION = 1
DEFAULT_PACK = "pack"
DEFAULT_IDENTITY = "identity.npz"
DEFAULT_SEED = "s2u"

FPS = 25
SIZE = 512
_HOP = 640                    # samples per frame at 16 kHz
_ROW = 69                     # width of a motion row
_ROT = slice(63, 66)          # its head rotation columns (`host.ROT`)
_STEP = 4                     # frames per motion step
_BLOCK = 24                   # frames per block at most (a multiple of _STEP)
_RENDER = 8                   # frames per renderer run
_SPAN = 50                    # frames of the encoder's window: a block and its right context fit
_SCALE = 1.0 / 32768.0        # 16-bit samples to full scale
# Dependencies that an s2u render needs beyond NumPy, by import name.
_NEEDS = ("onnxruntime", "cv2", "velmoria._s2u._native")


class S2UError(Exception):
    """Base of the s2u engine's errors; the error behind one is its `__cause__`."""


class S2UInvalid(S2UError):
    """The avatar directory is not a usable s2u avatar."""


class S2UUnavailable(S2UError):
    """The s2u engine cannot run in this installation."""


class S2UEngine:
    """An engine adapter on an unfolded s2u avatar directory (see the module's description).

    `S2UEngine(directory, *, seed=None, threads=None)`: `seed` replaces the manifest's seed
    key; `threads` the intra-op thread count of every model session (default: the usable
    CPUs, at most 4). `frames(chunks)` yields uint8 RGB frames (512, 512, 3) for chunks of 16 kHz
    mono 16-bit little-endian PCM; `interrupt()` ends every frame sequence in progress;
    `close()` releases the models. `frames_per_second` is 25; `stop_reason` tells why the
    last frame sequence ended ("end-of-audio", "no-audio", "interrupted", "closed"; "unfinished"
    while one runs).
    """

    frames_per_second = FPS

    def __init__(self, directory, *, seed=None, threads=None):
        directory = os.fspath(directory)
        manifest = _read_manifest(directory)
        fmt = manifest.get("format", FORMAT_VERSION)
        if isinstance(fmt, bool) or not isinstance(fmt, int) or fmt < 1:
            raise S2UInvalid(f"manifest key 'format' must be a positive integer, not {fmt!r}")
        if fmt > FORMAT_VERSION:
            from .._session import AvatarOutdated

            raise AvatarOutdated(
                "that avatar was made for a newer velmoria; update the package to open it",
                detail=f"s2u avatar format {fmt}, this engine reads formats up to {FORMAT_VERSION}",
                code=f"format-{fmt}",
            )
        key = manifest.get("seed", DEFAULT_SEED) if seed is None else seed
        if isinstance(key, bool) or not isinstance(key, (str, int)):
            raise S2UInvalid(f"manifest key 'seed' must be a text or an integer, not {key!r}")
        pack_dir = _member(directory, manifest, "pack", DEFAULT_PACK)
        id_path = _member(directory, manifest, "identity", DEFAULT_IDENTITY)
        if threads is None:
            from .._threads import S2U, default_threads

            threads = default_threads(S2U)
        threads = int(threads)
        if threads < 1:
            raise ValueError(f"S2UEngine: threads must be at least 1, not {threads}")

        for name in _NEEDS:
            try:
                importlib.import_module(name)
            except ImportError as e:
                raise S2UUnavailable("the s2u engine is not available in this installation") from e
        from . import host

        self._host = host
        self.stop_reason = "not started"
        self._closed = False
        # Raised by `interrupt` and `close`: a frame sequence ends once it differs from the
        # value it started with. Sequences are otherwise independent streams.
        self._epoch = 0
        with _refusing("that s2u avatar's model pack cannot be used"):
            pk = host.Pack(pack_dir, threads=threads)
        with _refusing("that s2u avatar's identity cannot be used"):
            idn = host.Identity(id_path, manifest)
        with _refusing("that s2u avatar does not render: its pack and identity do not fit"):
            _check_fit(host, pk, idn)
            self._pk = pk
            self._idn = idn
            self._renderer = host.Renderer(pk, idn, threads=threads)
            self._emap = host.EyeMap(idn.e_img, pk.P)
            self._xcal = None if idn.xcal_m is None else host.XCal(idn.xcal_m, pk.P)
            self._seeds = (
                host.seed_of("head", key),
                host.seed_of("eyes", key),
                host.seed_of("eye-noise", key),
            )
            # One silent block through the whole road: parts that do not fit show here.
            for _ in _Stream(self).block(_PCM(), 0, _STEP, _STEP):
                pass

    # ------------------------------------------------------------------ adapter

    def frames(self, chunks):
        """Frames of the speech in `chunks` (bytes-like 16 kHz mono 16-bit PCM), block by block
        as the audio arrives: ceil(samples / 640) frames in all."""
        if self._closed:
            raise RuntimeError("the s2u engine is closed")
        return self._frames(chunks, self._epoch)

    def _frames(self, chunks, epoch):
        self.stop_reason = "unfinished"
        st = _Stream(self)
        buf = _PCM()
        R, blk = st.R, st.blk
        for data in whole_samples(chunks):
            if self._epoch != epoch:
                return self._ended()
            if not len(data):
                continue
            buf.append(np.frombuffer(data, dtype="<i2"))
            # Every whole block whose right context has arrived.
            while (st.b0 + blk + R) * _HOP <= buf.n:
                for fr in st.block(buf, st.b0, blk, None):
                    yield fr
                    if self._epoch != epoch:
                        return self._ended()
        total = -(-buf.n // _HOP)
        if total == 0:
            self.stop_reason = "no-audio"
            return
        while st.b0 < total:
            B = min(blk, -(-(total - st.b0) // _STEP) * _STEP)
            for fr in st.block(buf, st.b0, B, total):
                yield fr
                if self._epoch != epoch:
                    return self._ended()
        self.stop_reason = "end-of-audio"

    def _ended(self):
        self.stop_reason = "closed" if self._closed else "interrupted"

    def interrupt(self):
        """End every frame sequence in progress: each yields nothing more."""
        self._epoch += 1
        if not self._closed:
            self.stop_reason = "interrupted"

    def close(self):
        """Release the models; frame sequences in progress end, and `frames` is refused."""
        if self._closed:
            return
        self._closed = True
        self._epoch += 1
        self._renderer = None
        self._pk = None
        self._idn = None


# --------------------------------------------------------------------------- one stream


class _Stream:
    """The state of one render: the generators, and the next frame to make (`b0`)."""

    def __init__(self, eng):
        host = eng._host
        pk, idn = eng._pk, eng._idn
        s_head, s_eyes, s_noise = eng._seeds
        self.host = host
        self.pk = pk
        self.idn = idn
        self.rd = eng._renderer
        self.R = pk.R
        # Whole motion steps, as many as fit beside the right context in the encoder's window.
        self.blk = max(_STEP, min(_BLOCK, (_SPAN - pk.R) // _STEP * _STEP))
        self.enc = host.Enc(pk)
        self.det = host.DetS(pk, idn.idv)
        self.head = host.HeadL(pk, np.concatenate([idn.idv, idn.pose]), host.NumpyNoise(s_head))
        args = (pk.e3, eng._emap, pk.P, pk.d, pk.c, s_eyes, idn.shift, host.AR2Noise(pk.e3.res, s_noise))
        if eng._xcal is None:
            self.eyes = host.E3COpen(*args)
        else:
            self.eyes = host.E3XBOpen(*args, xc=eng._xcal)
        self.retr = host.Retr(idn)
        self.b0 = 0

    def block(self, buf, b0, B, total):
        """Frames b0 .. b0 + B - 1 (those below `total` when given), as a generator; `b0`
        advances once the block's motion is made."""
        pk, host = self.pk, self.host
        feat = self.enc.block(buf, b0, B, self.R)
        rows = np.empty((B, _ROW), dtype=np.float32)
        for k in range(0, B, _STEP):
            f4 = feat[k : k + _STEP]
            r4, h = self.det.step(f4)
            rows[k : k + _STEP] = r4
            rows[k : k + _STEP, _ROT] = self.head.step(f4, h)
        fe = buf.rms(b0, B)
        self.eyes.add(rows, feat[:, 0, 0], fe)
        out, sL, sR = self.eyes.pop(pk.EYE4)
        sel = self.retr(out[:, pk.RKEY])
        self.b0 = b0 + B
        # The next block's window starts after this one's.
        buf.release(b0 * _HOP + (B + self.R) * _HOP - host.SWIN)
        n = B if total is None else min(B, total - b0)
        return self._render(out[:n], sel[:n], sL[:n], sR[:n])

    def _render(self, rows, sel, sL, sR):
        host, rd = self.host, self.rd
        xd = host.compose(self.pk, self.idn.src, rows)
        for a in range(0, len(rows), _RENDER):
            b = a + _RENDER
            frames = rd.run(rd.inputs(xd[a:b], sel[a:b], sL[a:b], sR[a:b]))
            yield from frames


# --------------------------------------------------------------------------- audio buffer


class _PCM:
    """The stream's audio at full scale (float32), readable by stream position: positions
    before the first sample and beyond the last read as silence. Samples before a released
    position are dropped."""

    def __init__(self):
        self.a = np.zeros(1 << 16, dtype=np.float32)
        self.lo = 0       # stream position of a[0]
        self.n = 0        # samples received (the stream position after the last)

    def append(self, pcm16):
        k = len(pcm16)
        used = self.n - self.lo
        if used + k > len(self.a):
            grown = np.zeros(max(2 * len(self.a), used + k), dtype=np.float32)
            grown[:used] = self.a[:used]
            self.a = grown
        np.multiply(pcm16, np.float32(_SCALE), out=self.a[used : used + k], casting="unsafe")
        self.n += k

    def window(self, start, end):
        if start < self.lo and self.lo > 0:
            raise IndexError(f"audio before stream position {self.lo} is no longer held")
        out = np.zeros(end - start, dtype=np.float32)
        lo, hi = max(start, self.lo), min(end, self.n)
        if hi > lo:
            out[lo - start : hi - start] = self.a[lo - self.lo : hi - self.lo]
        return out

    def rms(self, f0, B):
        """Root mean square of each of the frames f0 .. f0 + B - 1 (float64 (B,))."""
        w = self.window(f0 * _HOP, (f0 + B) * _HOP).astype(np.float64).reshape(B, _HOP)
        return np.sqrt((w * w).mean(axis=1))

    def release(self, before):
        """Drop the samples before stream position `before`."""
        drop = min(before, self.n) - self.lo
        if drop <= 0 or drop < len(self.a) // 2:
            return
        used = self.n - self.lo
        self.a[: used - drop] = self.a[drop:used]
        self.lo += drop


# --------------------------------------------------------------------------- helpers


class _refusing:
    """Turns a failure of the block it guards into `S2UInvalid(message)` with the failure as
    its cause; a missing dependency into `S2UUnavailable`; memory exhaustion passes."""

    def __init__(self, message):
        self.message = message

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        if kind is None or not issubclass(kind, Exception) or issubclass(kind, (MemoryError, S2UError)):
            return False
        if issubclass(kind, ImportError):
            raise S2UUnavailable("the s2u engine is not available in this installation") from e
        raise S2UInvalid(self.message) from e


def _read_manifest(directory):
    mpath = os.path.join(directory, MANIFEST_NAME)
    try:
        with open(mpath, "rb") as fh:
            manifest = json.loads(fh.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise S2UInvalid(f"cannot read the avatar's {MANIFEST_NAME}") from e
    engine = manifest.get("engine") if isinstance(manifest, dict) else None
    if not isinstance(engine, str) or engine.strip() != ENGINE_ID:
        raise S2UInvalid(f"that is not a {ENGINE_ID} avatar (engine {engine!r})")
    return manifest


def _member(directory, manifest, key, default):
    """Path of the member that manifest key `key` names (relative to the directory, and
    staying inside it)."""
    name = manifest.get(key, default)
    if not isinstance(name, str) or not name:
        raise S2UInvalid(f"manifest key {key!r} must be a non-empty relative path, not {name!r}")
    parts = name.replace("\\", "/").split("/")
    if os.path.isabs(name) or name.startswith("/") or ".." in parts or "\x00" in name:
        raise S2UInvalid(f"manifest key {key!r} names {name!r}, which is not inside the avatar")
    return os.path.join(directory, *[p for p in parts if p not in ("", ".")])


def _check_fit(host, pk, idn):
    """Refuse a pack and identity whose tables the generators would index past: rows of 69,
    twelve eye columns, a bank entry and an eye level for every table entry they choose."""
    if pk.F != _ROW:
        raise ValueError(f"the pack's motion rows are {pk.F} wide, the renderer reads {_ROW}")
    if len(pk.EYE4) != 12:
        raise ValueError(f"the pack lists {len(pk.EYE4)} eye columns, not 12")
    r = idn.r
    banks = len(idn.bank_key)
    base = min(len(r[t]) for t in host._BASE_TABLES)
    if not 1 <= banks <= base:
        raise ValueError(f"the identity's bank holds {banks} entries for {base} base frames")
    levels = len(pk.P)
    eye = min(len(r[t]) for t in host._EYE_TABLES)
    if levels > eye or len(idn.e_img) != levels:
        raise ValueError(
            f"the pack has {levels} eye levels, the identity {len(idn.e_img)} closures and {eye} eye images"
        )
