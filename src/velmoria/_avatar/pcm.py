"""Sample conversion for the live session: 16-bit to float, and linear resampling to 16 kHz."""

from __future__ import annotations

import numpy as np

from velmoria import _avatar as _av

__all__ = ["_i16_to_f32", "_resample_linear"]


def _i16_to_f32(arr):
    """16-bit samples as a new array of 32-bit floats scaled by `INT16_MAX` (no clipping)."""
    out = np.array(arr, dtype=np.float32)  # always a copy, never a view of `arr`
    out /= np.float32(float(_av.INT16_MAX))
    return out


def _resample_linear(pcm, src_sr, dst_sr):
    """`pcm` brought from `src_sr` to `dst_sr` Hz by linear interpolation.

    Both grids span [0, 1) without the end point, so the output covers the input's time span and
    every output position past the last input position takes the last input sample.  Returns `pcm`
    itself when the rates are equal or it is empty; a `src_sr` of 0 raises ZeroDivisionError.
    """
    if src_sr == dst_sr or pcm.size == 0:
        return pcm
    n = pcm.size
    n_out = round(float(n * dst_sr) / float(src_sr))  # ties to even; 0 Hz raises
    if n_out <= 0:
        return np.empty(0, dtype=pcm.dtype)
    xp = np.linspace(0.0, 1.0, n, endpoint=False, dtype=np.float64)
    xq = np.linspace(0.0, 1.0, n_out, endpoint=False, dtype=np.float64)
    out = np.interp(xq, xp, pcm.astype(np.float64, copy=False))
    return out.astype(pcm.dtype, copy=False)
