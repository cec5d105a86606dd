"""Colour correction from the bundle's "color.json" and the conversion of decoder
frames to RGB888 on the shared worker pool ("m2-rgb" threads of the C++ core)."""

import json
import os
import re
import sys
import threading
from functools import partial

import numpy as np

from . import _native
from .consts import FH, FW
from .log import _elog

__all__ = [
    "COLOR_MEMBER", "COLOR_ENV", "COLOR_LOG_PREFIX", "ColorCorrect", "_color_enabled",
    "parse_color_correct", "load_color_correct", "color_descriptor",
    "RGB_THREADS_ENV", "_RGB_POOL", "_RGB_POOL_LOCK", "_RGB_TLS", "rgb_threads", "_rgb_pool",
    "px_to_rgb888", "_rgb_convert_range", "px_to_rgb888_chunk",
]

COLOR_MEMBER = "color.json"
COLOR_ENV = "MIROVEX2_COLOR_CORRECT"
COLOR_LOG_PREFIX = "colour-correct:"
RGB_THREADS_ENV = "MIROVEX2_RGB_THREADS"

_OFF_VALUES = ("0", "false", "no", "off")
# A correction is three tables of 256 values (a few kilobytes of JSON); a member that declares
# more bytes than this is refused without being read.
_MAX_COLOR_BYTES = 16 << 20


class ColorCorrect:
    """Per-channel colour correction of the model's raw RGB: kind "lut" (3 x 256 table of
    uint8) or "gain_bias" (float32 gain and bias per channel). Never changed once built."""

    __slots__ = ("kind", "lut", "gain", "bias", "source")

    def __init__(self, kind, *, lut=None, gain=None, bias=None, source=""):
        self.kind = kind
        self.lut = lut
        self.gain = gain
        self.bias = bias
        self.source = source

    def apply(self, rgb):
        """A new uint8 array of ``rgb``'s shape with the correction applied (last axis R, G, B)."""
        a = np.asarray(rgb)
        if self.kind == "lut":
            lut = self.lut
            if (a.dtype == np.uint8 and isinstance(lut, np.ndarray) and lut.dtype == np.uint8
                    and lut.shape == (3, 256)):
                return _native._cc_apply_table(np.ascontiguousarray(a), np.ascontiguousarray(lut), None, None)
            table = np.asarray(lut)
            out = np.empty(a.shape, np.uint8)
            for c in range(3):
                out[..., c] = table[c][a[..., c]]
            return out
        gain = np.asarray(self.gain, dtype=np.float32)
        bias = np.asarray(self.bias, dtype=np.float32)
        if a.dtype == np.uint8 and gain.shape == (3,) and bias.shape == (3,):
            return _native._cc_apply_table(np.ascontiguousarray(a), None, gain, bias)
        with np.errstate(all="ignore"):
            y = a.astype(np.float32) * gain
            y = y + bias
            y[np.isnan(y)] = 0.0
            np.clip(y, 0.0, 255.0, out=y)
        return y.astype(np.uint8)

    def describe(self):
        """One line for the report of the colour step."""
        if self.kind == "lut":
            parts = []
            ident = np.arange(256, dtype=np.int32)
            for c, letter in enumerate("RGB"):
                d = np.abs(np.asarray(self.lut[c]).astype(np.int32) - ident)
                parts.append(f"{letter} max {int(d.max())} mean {float(np.mean(d, dtype=np.float64)):.1f}")
            return "per-channel LUT (model->driver), deviation from identity: " + "/".join(parts)

        def triple(v):
            return "[" + ", ".join(str(np.float32(x)) for x in np.asarray(v).ravel()) + "]"

        return "per-channel gain=" + triple(self.gain) + " bias=" + triple(self.bias)

    def __repr__(self):
        return f"ColorCorrect({self.kind!r}, source={self.source!r})"


# The conversion computes gain and bias itself only for this very method; a correction whose
# apply is another one (a subclass, or the method replaced later) gets its apply called.
_PLAIN_APPLY = ColorCorrect.apply


def _color_enabled():
    """Whether the colour correction is switched on (MIROVEX2_COLOR_CORRECT)."""
    return os.environ.get(COLOR_ENV, "").strip().lower() not in _OFF_VALUES


def _nested(v, leaf):
    """Shape and flat leaves of nested JSON lists; rows must have equal shapes."""
    if isinstance(v, list):
        subs = [_nested(x, leaf) for x in v]
        shapes = {s for s, _ in subs}
        if len(shapes) > 1:
            raise ValueError("rows of unequal length")
        inner = next(iter(shapes)) if subs else ()
        return (len(v),) + inner, [x for _, f in subs for x in f]
    return (), [leaf(v)]


def _u8_leaf(x):
    if type(x) is int and 0 <= x <= 255:
        return x
    if type(x) is float and x.is_integer() and 0.0 <= x <= 255.0:
        return int(x)
    raise ValueError(f"{x!r} is not an integer from 0 to 255")


def _float_leaf(x):
    if type(x) in (int, float):
        try:
            return float(x)
        except OverflowError:  # an integer literal beyond any float
            raise ValueError(f"{x!r} is out of the float range") from None
    raise ValueError(f"{x!r} is not a number")


def _to_array(v, leaf, dtype):
    shape, flat = _nested(v, leaf)
    with np.errstate(over="ignore"):
        return np.array(flat, dtype=dtype).reshape(shape)


def parse_color_correct(raw, source=""):
    """(ColorCorrect or None, text): the text describes the correction or the refusal."""
    if raw is None:
        return None, f"this container carries no {COLOR_MEMBER}"
    doc = raw
    if not isinstance(raw, dict):
        try:
            text = raw if isinstance(raw, str) else bytes(memoryview(raw)).decode("utf-8")
            doc = json.loads(text)
        except (UnicodeDecodeError, ValueError, RecursionError) as e:
            return None, f"{COLOR_MEMBER} is present but is not parsable json ({e}) — refusing to invent an identity LUT"
    if not isinstance(doc, dict):
        return None, f"{COLOR_MEMBER} is present but is not a json object (got {type(doc).__name__})"
    where = source or COLOR_MEMBER
    if "lut" in doc:
        try:
            lut = _to_array(doc["lut"], _u8_leaf, np.uint8)
        except (ValueError, TypeError, RecursionError) as e:
            return None, f"{COLOR_MEMBER}: 'lut' is not a uint8 array ({e})"
        if lut.shape != (3, 256):
            return None, (f"{COLOR_MEMBER}: 'lut' has shape {lut.shape}, the contract is (3, 256)"
                          " — refusing to apply a mis-shaped table")
        return ColorCorrect("lut", lut=lut, source=source), f"per-channel LUT (model->driver) from {where}"
    if "gain" in doc and "bias" in doc:
        try:
            gain = _to_array(doc["gain"], _float_leaf, np.float32)
            bias = _to_array(doc["bias"], _float_leaf, np.float32)
        except (ValueError, TypeError, RecursionError) as e:
            return None, f"{COLOR_MEMBER}: 'gain'/'bias' are not float arrays ({e})"
        if gain.shape != (3,) or bias.shape != (3,):
            return None, f"{COLOR_MEMBER}: gain{gain.shape}/bias{bias.shape}, the contract is (3,)/(3,)"
        return (ColorCorrect("gain_bias", gain=gain, bias=bias, source=source),
                f"per-channel gain/bias from {where}")
    return None, (f"{COLOR_MEMBER} is present but carries neither a 'lut' nor a 'gain'+'bias'"
                  f" (keys: {sorted(doc)})")


def load_color_correct(bundle):
    """(ColorCorrect or None, report line of the colour step without the host's tag)."""
    if not _color_enabled():
        return None, (COLOR_LOG_PREFIX + " DISABLED by " + COLOR_ENV
                      + "=0 — the frames are the RAW model output and will NOT match a live session's"
                      " colours. This switch exists to isolate the renderer for measurement;"
                      " it is not a serving mode.")
    from . import bundle as _bundle

    try:
        _, data = _bundle._member_bytes(bundle, [COLOR_MEMBER], limit=_MAX_COLOR_BYTES)
    except _bundle.MemberTooLarge as e:
        # Not read: no correction is that large (a member that unpacks to gigabytes, say).
        cc, why = None, (f"{COLOR_MEMBER} is present but is not parsable json (it holds {e.size} bytes,"
                         f" more than the {_MAX_COLOR_BYTES} a correction may take)"
                         " — refusing to invent an identity LUT")
    else:
        cc, why = parse_color_correct(data, f"{os.fspath(bundle)}!{COLOR_MEMBER}")
    if cc is None:
        return None, (COLOR_LOG_PREFIX + " NOT APPLIED — " + why
                      + ". The frames are the raw model output. A container carries the correction only"
                      " if its producer packed one, so this says nothing about whether the identity HAS"
                      " one; it is not an error and the render proceeds.")
    return cc, COLOR_LOG_PREFIX + " APPLIED — " + cc.describe()


def color_descriptor(cc):
    """{"kind", "sha256"} of a correction for the READY line, or None."""
    if cc is None:
        return None
    import hashlib

    if cc.kind == "lut":
        data = np.ascontiguousarray(cc.lut, dtype=np.uint8).tobytes()
    else:
        data = (np.ascontiguousarray(cc.gain, dtype="<f4").tobytes()
                + np.ascontiguousarray(cc.bias, dtype="<f4").tobytes())
    return {"kind": cc.kind, "sha256": hashlib.sha256(data).hexdigest()}


# ------------------------------------------------------------------ RGB888 conversion

# The shared pool lives in the C++ core; this handle records that it has been made.
_RGB_POOL = None
_RGB_POOL_LOCK = threading.Lock()
# Per-thread planar scratch ("planar", 3 x FH x FW uint8) of the range conversion.
_RGB_TLS = threading.local()


class _RgbPool:
    """Handle on the C++ pool of "m2-rgb" worker threads (one per process, never resized)."""

    __slots__ = ("max_workers",)

    def __init__(self, max_workers):
        self.max_workers = max_workers

    def run(self, fns):
        """Run callables on the pool, wait for all, raise the first failure in order."""
        _native._rgb_run_tasks(list(fns), self.max_workers)

    def __repr__(self):
        return f"<m2-rgb pool of {self.max_workers} workers>"


def _rgb_pool(n):
    """The shared worker pool, made with ``n`` workers on first use."""
    global _RGB_POOL
    with _RGB_POOL_LOCK:
        if _RGB_POOL is None:
            _RGB_POOL = _RgbPool(_native._rgb_pool_create(int(n)))
            host = sys.modules.get("velmoria._mirovex2._reelhost")
            if host is not None:  # the host module holds a copy of this name
                host._RGB_POOL = _RGB_POOL
        return _RGB_POOL


def rgb_threads():
    """RGB worker count: MIROVEX2_RGB_THREADS, else max(1, min(8, usable CPUs // 3))."""
    raw = os.environ.get(RGB_THREADS_ENV, "").strip()
    if raw:
        if re.fullmatch(r"[+-]?[0-9]+", raw):
            return max(1, int(raw))
        _elog(f"{RGB_THREADS_ENV}={raw!r} is not an integer — using the default")
    from . import cpu

    return max(1, min(8, cpu.effective_cpu_count() // 3))


def _fuse(cc):
    """(lut, gain, bias, fused): the correction as the C++ kernel takes it, when it can."""
    if cc is None:
        return None, None, None, True
    if cc.kind == "lut":
        lut = cc.lut
        if isinstance(lut, np.ndarray) and lut.dtype == np.uint8 and lut.shape == (3, 256):
            return np.ascontiguousarray(lut), None, None, True
        return None, None, None, False
    if getattr(type(cc), "apply", None) is _PLAIN_APPLY and cc.gain is not None and cc.bias is not None:
        gain = np.ascontiguousarray(cc.gain, dtype=np.float32)
        bias = np.ascontiguousarray(cc.bias, dtype=np.float32)
        if gain.shape == (3,) and bias.shape == (3,):
            return None, gain, bias, True
    return None, None, None, False


def px_to_rgb888(px_chw, cc=None):
    """One planar frame (3, H, W) to H x W x 3 interleaved bytes; leaves ``px_chw`` unchanged."""
    y = np.multiply(px_chw, 255.0)
    if y.dtype not in (np.float32, np.float64):
        y = y.astype(np.float64)
    rgb = _native._rgb_clip_hwc(y)
    if cc is not None:
        rgb = cc.apply(rgb)
    return np.ascontiguousarray(rgb).tobytes()


def _planar():
    """This thread's planar scratch, made on its first range conversion (the C++ kernel
    keeps its own per-row scratch, so this one only marks the thread as a converter)."""
    planar = getattr(_RGB_TLS, "planar", None)
    if planar is None:
        planar = _RGB_TLS.planar = np.empty((3, FH, FW), np.uint8)
    return planar


def _rgb_convert_range(px, u8, lo, hi, cc):
    """Convert frames lo .. hi-1 of ``px`` into the same positions of ``u8``, on this thread."""
    _planar()
    lut, gain, bias, fused = _fuse(cc)
    for k in range(lo, hi):
        v = px[k]
        if not _native._rgb_fast_form(v):
            u8[k] = np.frombuffer(px_to_rgb888(v, cc), dtype=np.uint8).reshape(FH, FW, 3)
            continue
        if fused:
            _native._rgb_frame_fast(v, u8[k], lut, gain, bias)
            continue
        _native._rgb_frame_fast(v, u8[k], None, None, None)
        if cc.kind == "lut":  # a table that is not a 3 x 256 uint8 array: looked up here
            table = np.asarray(cc.lut)
            frame = u8[k]
            for c in range(3):
                frame[..., c] = table[c][frame[..., c]]
        else:
            u8[k] = cc.apply(u8[k])


def px_to_rgb888_chunk(px, cc=None, threads=1):
    """Convert a chunk of decoder frames (each 3 x FH x FW float32, values 0..1) into a new
    (n, FH, FW, 3) uint8 array. The frames are only read."""
    n = len(px)
    u8 = np.empty((n, FH, FW, 3), dtype=np.uint8)
    nt = min(max(1, int(threads)), n)
    lut, gain, bias, fused = _fuse(cc)
    if fused:
        frames = [px[k] for k in range(n)]
        if all(_native._rgb_fast_form(v) for v in frames):
            if nt > 1:
                _rgb_pool(nt)
            _native._rgb_chunk_fast(frames, u8, lut, gain, bias, nt)
            return u8
    if nt <= 1:
        _rgb_convert_range(px, u8, 0, n, cc)
        return u8
    pool = _rgb_pool(nt)
    step = (n + nt - 1) // nt
    pool.run([partial(_rgb_convert_range, px, u8, lo, min(lo + step, n), cc) for lo in range(0, n, step)])
    return u8
