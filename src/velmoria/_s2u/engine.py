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

An avatar is a file people download and open, so nothing of it is trusted. Every file is
read only when it is a regular file (`velmoria._files`), and JSON documents are at most
16 MiB. The graphs that the pack's "host.json" names must lie inside the pack directory:
a name that is absolute, or that climbs above the pack once normalised, is refused before
any file is touched (symbolic links inside a directory avatar are followed, so avatars may
share one pack). The array archives are indexed by their headers before anything is
inflated, and a declared size that the archive does not back is refused (see
`velmoria._s2u.host.archive`). Before any part allocates by a size of "host.json", that size
is checked against the input of the graph that takes it, or, where the graph leaves it
open, against this module's cap. The tables that feed rendering must hold finite values,
and index tables must address the motion row.

`S2UEngine(directory)` loads the pack and the identity and builds the frame renderer over
them, then renders one silent block end to end, so that an avatar whose parts do not fit
together is refused when it opens, not halfway through a render. The renderer's graphs must
answer a block with one entry per frame of it: a graph that gives another count fails the
block with a message naming both counts. Each `frames(chunks)` is a stream of its own, with
an audio buffer and fresh generators seeded from the avatar's key:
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
render gives ceil(samples / 640) frames. A stream ends when its iterator is closed (or
dropped); the streams of one engine never end one another. A stream that `close()` cuts short
fails at its next step with the session runtime's `EngineFailed` ("this avatar is closed"), so
that it is never taken for a whole one. Failures while a render runs pass out of `frames`
unchanged; `S2UInvalid` and `S2UUnavailable` (each with its cause) are raised only while the
engine is built.

Threads: every model session runs on the usable CPUs (at most 4); the models run one after
another, and their idle workers do not spin, so OpenCV's own thread pool (process-wide, and
left as the process has it) takes the CPUs in between for the warp.
"""

from __future__ import annotations

import importlib
import os
import posixpath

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
_KP_COLS = 63                 # keypoint offset columns of a motion row (21 x 3)
_EYE_COLS = 12                # eye parameter columns (`EYE4`, and the eye noise and pose maps)
# Dependencies that an s2u render needs beyond NumPy, by import name.
_NEEDS = ("onnxruntime", "cv2", "velmoria._s2u._native")
# How ONNX Runtime reports an allocation that failed.
_OUT_OF_MEMORY = ("Failed to allocate memory", "bad_alloc", "bad allocation")
# Caps of the sizes of "host.json" that the parts allocate by, where no graph input fixes them.
_MAX_WINDOW = 256             # "det_window", steps of the detail model's context
_MAX_FLOW_D = 1 << 16         # "det_flow_D", values of one flow-noise block
_MAX_HISTORY = 4096           # head "S", control points of history
_MAX_PER_TOKEN = 64           # head "nk" and "nkf", control points per token
_MAX_DEGREE = 16              # head "p" and "pf", spline degrees
_MAX_HIDDEN = 1 << 20         # head "hid_shape", values of the hidden state
# Index tables of the pack, with the width of what they address.
_INDEX_TABLES = (("EYE4", "EYE4", _ROW), ("det_dims", "det_dims", _ROW),
                 ("flow_dims", "det_flow_dims", _ROW), ("RKEY", "RKEY", _ROW),
                 ("DRIVEN", "DRIVEN", _KP_COLS), ("EYE_DIMS", "EYE_DIMS", _KP_COLS))
# The identity's source image, as the renderer takes it (stacks, colours, height, width).
_SOURCE = (3, SIZE, SIZE)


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
    mono 16-bit little-endian PCM, a stream of its own that ends when its iterator is closed;
    `interrupt()` records that a frame sequence was abandoned and leaves every stream as it
    is (the renders of one avatar do not end one another); `close()` releases the models, and
    the streams in progress fail at their next step. `frames_per_second` is 25; `stop_reason`
    tells why the last frame sequence ended ("end-of-audio", "no-audio", "interrupted",
    "closed"; "unfinished" while one runs).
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
        # Raised by `close`: a frame sequence fails once it differs from the value it started
        # with. Sequences are otherwise independent streams.
        self._epoch = 0
        with _refusing("that s2u avatar's model pack cannot be used"):
            _check_graph_names(host, pack_dir)
            pk = host.Pack(pack_dir, threads=threads)
            _check_pack(pk)
        with _refusing("that s2u avatar's identity cannot be used"):
            _check_source(host, id_path)
            idn = host.Identity(id_path, manifest)
            _check_identity(idn)
        with _refusing("that s2u avatar does not render: its pack and identity do not fit"):
            _check_fit(host, pk, idn)
            self._pk = pk
            self._idn = idn
            rd = host.Renderer(pk, idn, threads=threads)
            rd.s_mot = _PerFrame(rd.s_mot, "motion", "x_d", None)
            rd.s_lite = _PerFrame(rd.s_lite, "lite", "wrgb", 1)
            self._renderer = rd
            self._emap = host.EyeMap(idn.e_img, pk.P)
            self._xcal = None if idn.xcal_m is None else host.XCal(idn.xcal_m, pk.P)
            self._seeds = (
                host.seed_of("head", key),
                host.seed_of("eyes", key),
                host.seed_of("eye-noise", key),
            )
        with _refusing("that s2u avatar does not render"):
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
        try:
            for data in whole_samples(chunks):
                if self._epoch != epoch:
                    raise self._cut_short()
                if not len(data):
                    continue
                buf.append(np.frombuffer(data, dtype="<i2"))
                # Every whole block whose right context has arrived.
                while (st.b0 + blk + R) * _HOP <= buf.n:
                    for fr in st.block(buf, st.b0, blk, None):
                        yield fr
                        if self._epoch != epoch:
                            raise self._cut_short()
            total = -(-buf.n // _HOP)
            if total == 0:
                self.stop_reason = "no-audio"
                return
            while st.b0 < total:
                B = min(blk, -(-(total - st.b0) // _STEP) * _STEP)
                for fr in st.block(buf, st.b0, B, total):
                    yield fr
                    if self._epoch != epoch:
                        raise self._cut_short()
            self.stop_reason = "end-of-audio"
        except GeneratorExit:
            # The iterator was closed (or dropped) before the end: this stream alone ends.
            self._ended()
            raise

    def _ended(self):
        self.stop_reason = "closed" if self._closed else "interrupted"

    def _cut_short(self):
        """The error of a stream that `close()` ended before its end: it fails, so that a render
        cut short is never taken for a whole one."""
        from .._errors import _AVATAR_CLOSED
        from .._session import EngineFailed

        self._ended()
        return EngineFailed(_AVATAR_CLOSED, "close() was called while this render ran")

    def interrupt(self):
        """Record that a frame sequence was abandoned. Every stream goes on: a stream ends
        when its own iterator is closed, so abandoning one render never ends another render
        of the same avatar."""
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


class _PerFrame:
    """A renderer session whose first `outputs` outputs (every output when None) must hold one
    entry per frame of the block fed to it as `feed`: a graph that answers with another count
    fails the block, with a message naming both counts. Anything else is the session's."""

    __slots__ = ("_session", "_graph", "_feed", "_outputs")

    def __init__(self, session, graph, feed, outputs):
        self._session = session
        self._graph = graph
        self._feed = feed
        self._outputs = outputs

    def run(self, names, feeds):
        out = self._session.run(names, feeds)
        n = len(feeds[self._feed])
        for o in out[: self._outputs]:
            got = len(o) if np.ndim(o) else 0
            if got != n:
                raise RuntimeError(f"the {self._graph} graph gave {got} frames for a block of {n}")
        return out

    def __getattr__(self, name):
        return getattr(self._session, name)


class _refusing:
    """Turns a failure of the block it guards into `S2UInvalid(message)` with the failure as
    its cause (a graph that does not load is named in the message); a missing dependency into
    `S2UUnavailable`. Memory exhaustion passes, ONNX Runtime's as a `MemoryError`: running out
    of memory says nothing about the avatar."""

    def __init__(self, message):
        self.message = message

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        if kind is None or not issubclass(kind, Exception) or issubclass(kind, (MemoryError, S2UError)):
            return False
        if any(sign in str(e) for sign in _OUT_OF_MEMORY):
            raise MemoryError(str(e)) from e
        if issubclass(kind, ImportError):
            raise S2UUnavailable("the s2u engine is not available in this installation") from e
        graph = getattr(e, "graph", None)
        if isinstance(graph, str):
            raise S2UInvalid(f"that s2u avatar's model pack cannot be used: its graph {graph!r} does not load") from e
        raise S2UInvalid(self.message) from e


def _read_manifest(directory):
    from .host.pack import _read_json

    try:
        manifest = _read_json(os.path.join(directory, MANIFEST_NAME))
    except (OSError, ValueError, RecursionError) as e:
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


def _check_graph_names(host, pack_dir):
    """Refuse a pack whose host.json "graphs" names a file that is not inside the pack
    directory: an absolute name, or one that climbs above the pack once normalised. Nothing
    at such a name is touched, so the refusal reads the same whatever lies there."""
    j = host._read_json(os.path.join(pack_dir, "host.json"))
    graphs = j.get("graphs") if isinstance(j, dict) else None
    if graphs is None:
        return  # the pack reports what is missing
    if not isinstance(graphs, dict):
        raise ValueError("host.json: 'graphs' must map graph names to file names")
    for name, file in graphs.items():
        if not _inside(file):
            raise ValueError(f"host.json: graph {name!r} names {file!r}, which is not a file inside the pack")


def _inside(name):
    """Whether `name` is a relative path that stays inside its directory once normalised."""
    if not isinstance(name, str) or not name or "\x00" in name:
        return False
    p = name.replace("\\", "/")
    if p.startswith("/") or os.path.isabs(name):
        return False
    p = posixpath.normpath(p)
    return p not in (".", "..") and not p.startswith("../")


def _check_pack(pk):
    """Refuse a pack that the parts would misread: motion rows other than 69 wide, other than
    twelve eye columns, an index table that addresses outside the row, a table that feeds
    rendering with a value that is not finite, an eye-noise fit whose tables do not fit one
    another, or a size of host.json that its graph does not take (or above this module's cap
    where the graph leaves it open). Runs before any part allocates by those sizes."""
    from .host.pack import _PART_ARRAYS

    if pk.F != _ROW:
        raise ValueError(f"the pack's motion rows are {pk.F} wide, the renderer reads {_ROW}")
    if len(pk.EYE4) != _EYE_COLS:
        raise ValueError(f"the pack lists {len(pk.EYE4)} eye columns, not {_EYE_COLS}")
    for attr, member, width in _INDEX_TABLES:
        v = getattr(pk, attr)
        if v.size and (v.min() < 0 or v.max() >= width):
            raise ValueError(f"host.npz: {member!r} holds an index outside the {width} columns it addresses")
    tables = [("P", pk.P), ("d", pk.d), ("c", pk.c)]
    for i, (w, b) in enumerate(pk.stw):
        tables += [(f"st_w{i}", w), (f"st_b{i}", b)]
    tables += [(k, pk.a[k]) for k in _PART_ARRAYS if k in pk.a]
    _finite("host.npz", tables)
    _check_noise_fit(pk.e3.res)
    _check_sizes(pk)


def _check_noise_fit(res):
    """The eye rows' residual model: "V" (one row of 12 per noise channel, as many rows as
    "ar" has channels) and "B" (3 x 12), all finite, checked before the noise is built."""
    ar = res["ar"]
    V = np.asarray(res["V"], dtype=np.float64)
    B = np.asarray(res["B"], dtype=np.float64)
    if V.ndim != 2 or V.shape[1] != _EYE_COLS:
        raise ValueError(f"e3fit.json: resid/V must have {_EYE_COLS} columns, not shape {V.shape}")
    if B.shape != (3, _EYE_COLS):
        raise ValueError(f"e3fit.json: resid/B must be 3 x {_EYE_COLS}, not shape {B.shape}")
    if len(ar) != V.shape[0]:
        raise ValueError(
            f"e3fit.json: resid/ar lists {len(ar)} noise channels, but resid/V has {V.shape[0]} rows"
        )
    coef = np.asarray([[ch["a1"], ch["a2"], ch["sig"]] for ch in ar], dtype=np.float64)
    _finite("e3fit.json", [("resid/V", V), ("resid/B", B), ("resid/ar", coef)])


def _check_sizes(pk):
    """Sizes of host.json that the motion generators allocate by: each must be what the
    graph that takes it fixes, or within its cap where the graph leaves it open."""
    h = pk.h
    W = _size_of("det_window", pk.W_TOK)
    _takes("det_window", W, _MAX_WINDOW, [
        ("det", pk.s_det, "feat", 1, _STEP), ("det", pk.s_det, "hist", 1, 1),
        ("det", pk.s_det, "valid", 1, 1), ("det", pk.s_det, "tokv", 1, 1),
    ])
    if pk.s_dflow is not None:
        _takes("det_flow_D", _size_of("det_flow_D", pk.flow_D), _MAX_FLOW_D,
               [("det_flow", pk.s_dflow, "x0", 1, 1)])
    S = _size_of("head/S", h["S"])
    _takes("head/S", S, _MAX_HISTORY, [
        ("head_ctx", pk.s_hctx, "shist", 2, 1), ("head_ctx", pk.s_hctx, "fhist", 2, 1),
    ])
    for key in ("p", "pf"):
        _takes(f"head/{key}", _size_of(f"head/{key}", h[key]), _MAX_DEGREE, [])
    nk = _size_of("head/nk", h["nk"])
    nkf = _size_of("head/nkf", h["nkf"])
    fixed = _fixed_dim(pk.s_hdraw, "x0", 1)
    if fixed is not None:
        if 1 + 3 * nkf + 3 * nk != fixed:
            raise ValueError(
                f"host.json: head/nk {nk} and head/nkf {nkf} make {1 + 3 * nkf + 3 * nk} noise "
                f"values, but graph 'head_draw' takes {fixed}"
            )
    else:
        _takes("head/nk", nk, _MAX_PER_TOKEN, [])
        _takes("head/nkf", nkf, _MAX_PER_TOKEN, [])
    shape = h["hid_shape"]
    dims = [_size_of("head/hid_shape", v) for v in shape] if isinstance(shape, (list, tuple)) else None
    if dims is None:
        raise ValueError(f"host.json: head/hid_shape must be a list of sizes, not {shape!r}")
    declared = _input_shape(pk.s_hctx, "hid")
    if declared is not None and len(declared) == len(dims) and all(isinstance(d, int) for d in declared):
        if list(declared) != dims:
            raise ValueError(f"host.json: head/hid_shape is {dims}, but graph 'head_ctx' takes {list(declared)}")
    elif int(np.prod(dims, dtype=object)) > _MAX_HIDDEN:
        raise ValueError(f"host.json: head/hid_shape {dims} holds more than {_MAX_HIDDEN} values")


def _size_of(key, v):
    """`v` (as the parts convert it) as a size: a whole number of at least 0."""
    try:
        n = int(v)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"host.json: {key} must be a size, not {v!r}") from None
    if n < 0:
        raise ValueError(f"host.json: {key} must be a size, not {v!r}")
    return n


def _takes(key, n, cap, uses):
    """Refuse size `n` of host.json key `key` unless every graph input among `uses` (graph
    name, session, input name, axis, values per unit) that fixes its extent takes exactly `n`
    units; when none fixes it, unless `n` is at most `cap`."""
    fixed = False
    for graph, session, inp, axis, per in uses:
        dim = _fixed_dim(session, inp, axis)
        if dim is None:
            continue
        fixed = True
        if dim != n * per:
            raise ValueError(f"host.json: {key} is {n}, but graph {graph!r} takes {dim // per}")
    if not fixed and n > cap:
        raise ValueError(f"host.json: {key} is {n}, more than the {cap} this engine takes")


def _input_shape(session, name):
    for i in session.get_inputs():
        if i.name == name:
            return i.shape
    return None


def _fixed_dim(session, name, axis):
    """Extent of axis `axis` of input `name` of `session` when the graph fixes it, else None."""
    shape = _input_shape(session, name)
    if shape is None or len(shape) <= axis or not isinstance(shape[axis], int) or shape[axis] < 0:
        return None
    return shape[axis]


def _check_source(host, id_path):
    """Refuse, before the identity is read, a source image other than the renderer's
    3 x 512 x 512 (its warp planes would be built, four times its size, for nothing)."""
    with host._Npz(id_path, "identity archive") as z:
        m = z.members.get("g_src")
        if m is None or not m.npy:
            return  # the identity reports what is missing
        if len(m.shape) != 4 or m.shape[1:] != _SOURCE or m.shape[0] < 1:
            raise ValueError(
                f"identity archive: member 'g_src' is {m.shape}, not a source image of "
                f"{' x '.join(str(v) for v in _SOURCE)}"
            )


def _check_identity(idn):
    """Refuse an identity whose tables feed rendering with values that are not finite."""
    src = idn.src
    tables = [("src_kp_c", src["kp_c"]), ("src_R", src["R"]), ("src_exp", src["exp"]),
              ("src_t", src["t"]), ("src_scale", src["scale"]), ("src_x_s", src["x_s"]),
              ("idv", idn.idv), ("pose", idn.pose), ("shift", idn.shift), ("e_img", idn.e_img),
              ("xcal_m", idn.xcal_m), ("bank_key", idn.bank_key), ("bank_sd", idn.bank_sd),
              ("bank_proj", idn.bank_proj), ("bank_mu", idn.bank_mu), ("bank_roi", idn.roi_m),
              ("eb_roi", idn.roi_e)]
    tables += list(idn.r.items())
    _finite("identity archive", tables)


def _finite(what, tables):
    for name, v in tables:
        if v is not None and not np.isfinite(v).all():
            raise ValueError(f"{what}: {name!r} holds values that are not finite numbers")


def _check_fit(host, pk, idn):
    """Refuse a pack and identity whose tables the generators would index past: a bank entry
    and an eye level for every table entry they choose."""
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
