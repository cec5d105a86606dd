"""Audio and latent kernels of the host: the sliding PCM buffer, the WSOLA time stretch
and the decoder input planes. The work is done in the C++ core (``_native``)."""

import math

import numpy as np

from . import _native
from .consts import LC, PLANE

__all__ = ["_SlidingPCM", "tempo_wsola", "_wsola_to_buf", "_wsola_from_buf", "build_dec_inputs"]

_SlidingPCM = _native._SlidingPCM


def _wsola_to_buf(d):
    """Full-scale samples (+-1.0) to whole 2^-24 units in float32, element by element."""
    a = np.asarray(d, dtype=np.float64)
    return _native._wsola_to_buf_flat(a.ravel()).reshape(a.shape)


def _wsola_from_buf(v):
    """Buffer units back to full-scale float32 samples on the 2^-24 grid, element by element."""
    a = np.asarray(v, dtype=np.float64)
    return _native._wsola_from_buf_flat(a.ravel()).reshape(a.shape)


def tempo_wsola(x, factor=1.25):
    """Shorten a one-dimensional window of speech by ``factor`` (WSOLA); returns a new
    float32 array of round(len(x) / factor) samples, each a multiple of 2^-24 in [-1, 1]."""
    a = np.asarray(x)
    factor = float(factor)
    # A factor of 0 fails here (division by zero), a NaN factor in the floor.
    n_out = max(0, math.floor(a.size / factor + 0.5))
    if a.ndim != 1:
        raise ValueError("tempo_wsola needs a one-dimensional array of samples")
    if a.dtype == np.float32:
        out = _native._tempo_wsola_f32(a, factor)
    else:
        out = _native._tempo_wsola_f64(a, factor)
    assert out.shape[0] == n_out
    return out


def _latent(a):
    return np.ascontiguousarray(a, dtype=np.float32).reshape(LC, PLANE)


def build_dec_inputs(lats, blk, prev_lat):
    """Decoder input rows for one chunk: returns (xs, n), xs of shape (n, 36, LH, LW)."""
    cur = [_latent(lats[j]) for j in range(blk)]
    prev = _latent(prev_lat) if (prev_lat is not None and cur) else None
    return _native._build_dec_inputs(cur, prev)
