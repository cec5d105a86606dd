"""Uniform B-spline weights.

The head-motion model samples its control points at frame positions with `bweights`: for a
position u in [0, 1] between two knots, the weights of the p + 1 consecutive control points
that a uniform B-spline of degree p blends there. `_Np` is the cardinal basis function from
truncated powers; the cubic has its polynomials written out.
"""

import math
import operator

import numpy as np

__all__ = ["_Np", "bweights"]


def _Np(x, p):
    """Cardinal uniform B-spline basis of degree `p` at `x` (float64, shape of `x`).

    N_p(x) = (1 / p!) * sum_{k=0}^{p+1} (-1)^k C(p+1, k) max(x - k, 0)^p, accumulated in
    order of k. It vanishes for x <= 0 (p >= 1) and is positive on (0, p + 1).
    """
    x = np.asarray(x, dtype=np.float64)
    acc = np.zeros(x.shape, dtype=np.float64)
    for k in range(p + 2):
        coef = (-1) ** k * math.comb(p + 1, k)
        acc += coef * np.power(np.clip(x - k, 0, None), p)
    return acc / math.factorial(p)


def bweights(u, p=3):
    """Weights of the p + 1 control points that a uniform B-spline of degree `p` blends at `u`.

    `u`: positions in [0, 1] (array-like, a scalar gives a vector). Returns float64 of shape
    u.shape + (p + 1,): weight i multiplies the i-th of the p + 1 consecutive control points
    (0 the earliest), and equals N_p(u + p - i). Degree 3 (3 or 3.0) takes the cubic
    polynomials; degree 0 is the box: weight 1 for its single control point. A negative
    degree raises `ValueError`, one that is not a whole number `TypeError`.
    """
    u = np.asarray(u, dtype=np.float64)
    if p == 3:
        u3 = u**3
        return (
            np.stack(
                [
                    (1 - u) ** 3,
                    (3 * u3 - 6 * u**2) + 4,
                    ((-3 * u3 + 3 * u**2) + 3 * u) + 1,
                    u3,
                ],
                axis=-1,
            )
            / 6.0
        )
    p = operator.index(p)
    if p == 0:
        # The truncated-power sum counts 0^0 as 1 and cancels to zero everywhere; a degree-0
        # spline holds its one control point over the whole interval.
        return np.ones(u.shape + (1,), dtype=np.float64)
    if p < 0:
        raise ValueError(f"bweights: degree {p} is negative")
    return np.stack([_Np((u + p) - i, p) for i in range(p + 1)], axis=-1)
