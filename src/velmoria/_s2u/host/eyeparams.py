"""Fitted parameters of the eye and blink model of one pack (`E3Params`).

The pack reads its "e3fit.json" and hands the parsed document to `E3Params`; every eye-openness
generator over that pack then reads the object and never changes it.
"""

from __future__ import annotations

import math
import numbers

import numpy as np

__all__ = [
    "_END_TOL",
    "_POOL_K",
    "_AWIN_MAX_START",
    "E3Params",
    "_real",
    "_num_array",
]

# A blink shape must come back to within this much of the resting curve by its last sample.
_END_TOL = 0.05
# Size of the candidate pool of blink shapes nearest the identity's resting closure.
_POOL_K = 150
# Latest start of the earliest hazard window, in frames after the frame it decides: the
# generator keeps its running feature totals from the earliest window start on, and when every
# window started later those totals would be trimmed out of step with the rows still to come.
_AWIN_MAX_START = 2


class E3Params:
    """The eye and blink model's fitted parameters, read from a parsed "e3fit.json".

    `E3Params(r, cal="eo")`: `r` is the parsed document (a mapping with string keys), `cal` the
    name of the hazard calibration entry to apply (the pack passes host.json's "e3_cal").

    Attributes: `w`, `mu_x`, `sd_x` (float64, F values each: the logistic hazard over the
    standardised feature vector), `b` (the hazard's bias plus the calibration's "delta"), `lib`
    (float64 (M', NX) blink shapes that come back to rest: |last sample| <= 0.05), `pre`
    (float64 (M'), the closure measured before each shape), `flut` (bool (M'), flutter shapes),
    `q` (probability of a flutter shape), `k` (150, size of the candidate pool), `u` (float64,
    slope of the eye path beyond its last knot: one value per column of the path table, or one
    value), `res` (the "resid" mapping, unchanged), `REF` (refractory frames, "REFRACT"
    truncated toward zero), `aw` (list of (a, b) int pairs: hazard windows t+a .. t+b-1).

    A missing key, including a calibration name that "hazard"/"cal" lacks, raises a `KeyError`
    naming it. A value that is not a number where a number is read raises a `TypeError`, ragged
    "lib_rel" rows a `ValueError`, an empty "lib_rel" (or rows of no samples) and "lib_pre" or
    "lib_flut" of another length than "lib_rel" an `IndexError`. A hazard window that is not a
    pair of whole numbers, or windows that all start more than 2 frames after the frame they
    decide (the earliest start a > 2), raise a `ValueError`.

    F, the feature length, is 26 + len(AWIN) * (K + 1), where K is the number of per-frame
    hazard feature columns the caller gives the generator's `add` as `fp` (plus one for `fe`).

    A minimal valid "e3fit.json" (K = 1, one window, one noise channel; `tools/s2u_e3fit.py`
    builds fuller ones)::

        {
          "hazard": {"w": [0.0] * 28, "b": -3.0, "cal": {"eo": {"delta": 0.0}},
                     "mu_x": [0.0] * 28, "sd_x": [1.0] * 28},
          "lib_rel": [[0.0, 0.6, 1.0, 0.5, 0.0]],
          "lib_pre": [0.1],
          "lib_flut": [false],
          "q_flut_val": 0.1,
          "u": 0.0,
          "resid": {"B": [[0.0] * 12] * 3, "V": [[0.0] * 12],
                    "ar": [{"a1": 0.5, "a2": 0.1, "sig": 0.01}]},
          "REFRACT": 6,
          "causal": {"AWIN": [[-5, 0]]}
        }

    (with the lists written out, and "cal" holding the name the pack's host.json gives as
    "e3_cal"). "resid"/"B" is 3 x 12 (head rotation to the twelve eye parameters), "V" is
    (channels x 12) with one row per entry of "ar"; "u" is one number or twelve.
    """

    def __init__(self, r, cal="eo"):
        hz = r["hazard"]
        self.w = _num_array(hz["w"], "hazard/w")
        delta = hz["cal"][cal]["delta"]
        self.b = np.float64(_real(hz["b"], "hazard/b")) + np.float64(
            _real(delta, f"hazard/cal/{cal}/delta")
        )
        self.mu_x = _num_array(hz["mu_x"], "hazard/mu_x")
        self.sd_x = _num_array(hz["sd_x"], "hazard/sd_x")

        lib = _num_array(r["lib_rel"], "lib_rel")
        if lib.ndim > 2:
            raise ValueError("e3fit.json: lib_rel must be a list of shapes of numbers")
        pre = _num_array(r["lib_pre"], "lib_pre")
        flut = _num_array(r["lib_flut"], "lib_flut").astype(bool)
        nx = lib.shape[1] if lib.ndim == 2 else 0
        # A shape that has not come back to rest by its last sample would leave the eye half
        # shut where it ends: such shapes are dropped with their closure and flutter mark.
        ok = np.abs(lib[:, nx - 1]) <= _END_TOL
        self.lib = lib[ok]
        self.pre = pre[ok]
        self.flut = flut[ok]

        self.q = np.float64(_real(r["q_flut_val"], "q_flut_val"))
        self.k = _POOL_K
        self.u = _num_array(r["u"], "u")
        self.res = r["resid"]
        self.REF = int(_real(r["REFRACT"], "REFRACT"))
        self.aw = [_window(e) for e in r["causal"]["AWIN"]]
        if self.aw:
            first = min(self.aw, key=lambda w: w[0])
            if first[0] > _AWIN_MAX_START:
                raise ValueError(
                    f"e3fit.json: causal/AWIN window {list(first)!r} starts more than "
                    f"{_AWIN_MAX_START} frames after the frame it decides"
                )


def _real(x, what):
    """`x` when it is a real number (a JSON number or boolean), else a `TypeError`."""
    if isinstance(x, numbers.Real):
        return x
    raise TypeError(f"e3fit.json: {what} must be a number, not {type(x).__name__}")


def _num_array(x, what):
    """`x` as a float64 array; a `TypeError` unless every element is a number.

    NumPy would otherwise read None as NaN and a numeric string as its number.
    """
    a = np.asarray(x)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"e3fit.json: {what} must hold numbers only")
    return a.astype(np.float64)


def _window(e):
    """One hazard window [a, b] as a pair of ints; a `ValueError` for anything else."""
    try:
        a, b = e
    except (TypeError, ValueError):
        raise ValueError(f"e3fit.json: causal/AWIN window {e!r} is not a pair") from None
    pair = []
    for v in (a, b):
        if (
            not isinstance(v, numbers.Real)
            or isinstance(v, bool)
            or not math.isfinite(v)
            or v != int(v)
        ):
            raise ValueError(
                f"e3fit.json: causal/AWIN window {e!r} must hold whole numbers of frames"
            )
        pair.append(int(v))
    if pair[1] < pair[0]:
        raise ValueError(f"e3fit.json: causal/AWIN window {e!r} ends before it starts")
    return (pair[0], pair[1])
