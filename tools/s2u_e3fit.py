"""A small, valid eye and blink model ("e3fit.json") for generated s2u packs.

`minimal_e3fit(**kw)` returns the parsed document (plain lists and numbers, ready for
`json.dump`); `write_e3fit(path, **kw)` writes it. The numbers are made up but plausible: a
hazard that rises with the time since the last blink (a blink every few seconds at 25 fps),
bell-shaped single blinks and double-humped flutter shapes that come back to rest, one shape
that does not (the pack drops it), and a residual model with a few AR(2) noise channels.

The hazard's feature vector is 26 + len(awin) * (n_fp + 1) long, where `n_fp` is the number of
per-frame feature columns the caller gives the eye generator's `add` as `fp`.
"""

from __future__ import annotations

import json
import math

__all__ = ["minimal_e3fit", "write_e3fit", "feature_len", "_shape"]

N_TIME = 26  # one-hot time-code width of the hazard features


def feature_len(n_fp=1, awin=((-5, 0), (0, 2))):
    """Length of the hazard's feature vector for `n_fp` feature columns and the windows."""
    return N_TIME + len(awin) * (int(n_fp) + 1)


def minimal_e3fit(
    n_fp=1,
    awin=((-5, 0), (0, 2)),
    channels=3,
    n_lib=12,
    nx=9,
    cal="eo",
    bias=-5.0,
    refract=6,
    q_flut=0.15,
):
    """A valid e3fit.json document as a dict.

    `n_fp`: feature columns of `fp`; `awin`: the hazard windows (the earliest starting at most 2 frames ahead); `channels`: AR(2)
    noise channels (rows of "resid"/"V"); `n_lib`: blink shapes (one more, which does not come
    back to rest, is appended); `nx`: frames per shape (>= 3); `cal`: the calibration name
    (host.json's "e3_cal"); `bias`: the hazard's logit bias; `refract`: refractory frames;
    `q_flut`: probability of a flutter shape.
    """
    nx = int(nx)
    if nx < 3:
        raise ValueError("nx must be at least 3")
    F = feature_len(n_fp, awin)
    # Time code: the hazard rises with the time since the last blink (second block of 13),
    # and is a little higher before the first blink so that one comes early.
    w = [0.0] * F
    for k in range(13):
        w[k] = 0.4 + 0.05 * k
        w[13 + k] = -3.0 + 0.3 * k
    # Window means of the features nudge the hazard a little.
    for i in range(N_TIME, F):
        w[i] = 0.05 * math.sin(1.7 * i)
    mu_x = [0.0] * F
    sd_x = [1.0] * F

    lib, pre, flut = [], [], []
    for i in range(n_lib):
        fl = i % 4 == 3
        amp = 0.7 + 0.3 * ((i * 7) % 5) / 4.0
        lib.append(_shape(nx, amp, fl))
        pre.append(round(0.05 + 0.02 * ((i * 5) % 11), 6))
        flut.append(fl)
    bad = _shape(nx, 1.0, False)
    bad[-1] = 0.3  # does not come back to rest: dropped when the pack loads
    lib.append(bad)
    pre.append(0.1)
    flut.append(False)

    B = [[0.02 * math.cos(0.9 * r + 0.4 * c) for c in range(12)] for r in range(3)]
    V = [[0.01 * math.sin(1.3 * r + 0.7 * c + 0.2) for c in range(12)] for r in range(channels)]
    ar = [{"a1": 0.6 - 0.1 * j, "a2": 0.2, "sig": 0.05 + 0.01 * j} for j in range(channels)]

    return {
        "hazard": {
            "w": w,
            "b": float(bias),
            "cal": {cal: {"delta": 0.25}, "none": {"delta": 0.0}},
            "mu_x": mu_x,
            "sd_x": sd_x,
        },
        "lib_rel": lib,
        "lib_pre": pre,
        "lib_flut": flut,
        "q_flut_val": float(q_flut),
        "u": [0.01] * 12,
        "resid": {"B": B, "V": V, "ar": ar},
        "REFRACT": int(refract),
        "causal": {"AWIN": [[int(a), int(b)] for a, b in awin]},
    }


def write_e3fit(path, **kw):
    """Write `minimal_e3fit(**kw)` as JSON to `path`; returns the document."""
    doc = minimal_e3fit(**kw)
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(doc, fh)
    return doc


def _shape(nx, amp, flutter):
    """One blink shape of `nx` frames: 0 at the onset, a bell (two for a flutter), 0 at the end."""
    out = []
    for t in range(nx):
        x = t / (nx - 1)
        v = math.sin(math.pi * x) ** 2
        if flutter:
            v = abs(math.sin(2.0 * math.pi * x)) * 0.9
        out.append(round(amp * v, 6))
    out[0] = 0.0
    out[-1] = 0.0
    return out
