"""Small independent NumPy formulations that more than one s2u test checks the package against.
No test is collected from this module.

- `zscore_reference(buf)`: the encoder window's normalisation, its inverse deviation in float32.
- `path_reference(q, d, c, u)`: the eye path's delta at one key, rule by rule.
"""

import numpy as np


def zscore_reference(buf):
    b = np.asarray(buf, np.float64)
    mean = np.mean(b)
    var = np.mean((b - mean) ** 2)
    inv = np.float32(1.0) / np.sqrt(np.float32(var) + np.float32(1e-7))
    assert inv.dtype == np.float32
    return ((b - mean) * np.float64(inv)).astype(np.float32)


def path_reference(q, d, c, u):
    """One key, rule by rule, in plain float64 scalars."""
    if q <= 0:
        m = c[1] if not (1e-9 > c[1]) else 1e-9
        return (q / m) * d[1]
    if q >= c[-1]:
        return d[-1] + (q - c[-1]) * u
    j = int(np.searchsorted(c, q, side="left"))
    s = c[j] - c[j - 1]
    s = s if not (1e-12 > s) else 1e-12
    w = (q - c[j - 1]) / s
    return d[j - 1] + w * (d[j] - d[j - 1])
