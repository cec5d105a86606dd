"""B-spline weights of the head-motion model: values, shapes, degrees and refusals."""

import math

import numpy as np
import pytest

from velmoria._s2u.host import _Np, bweights


def _trunc_power(x, p):
    # The cardinal B-spline as a sum of truncated powers, element by element in Python floats.
    out = []
    for v in np.asarray(x, dtype=np.float64).ravel().tolist():
        acc = 0.0
        for k in range(p + 2):
            acc += (-1) ** k * math.comb(p + 1, k) * max(v - k, 0.0) ** p
        out.append(acc / math.factorial(p))
    return np.array(out).reshape(np.shape(x))


def _cox_de_boor(x, p):
    # Uniform B-spline on knots 0..p+1 by the Cox-de Boor recursion.
    def n(i, d, v):
        if d == 0:
            return 1.0 if i <= v < i + 1 else 0.0
        return (v - i) / d * n(i, d - 1, v) + (i + d + 1 - v) / d * n(i + 1, d - 1, v)

    return np.array([n(0, p, v) for v in np.asarray(x, dtype=np.float64).ravel()]).reshape(
        np.shape(x)
    )


@pytest.mark.parametrize(
    "u, p, want",
    [
        (0.0, 3, [1 / 6, 4 / 6, 1 / 6, 0.0]),
        (0.5, 3, [1 / 48, 23 / 48, 23 / 48, 1 / 48]),
        (1.0, 3, [0.0, 1 / 6, 4 / 6, 1 / 6]),
        (0.25, 1, [0.75, 0.25]),
        (0.5, 2, [1 / 8, 3 / 4, 1 / 8]),
        (0.0, 4, [1 / 24, 11 / 24, 11 / 24, 1 / 24, 0.0]),
        (0.3, 0, [1.0]),
        (1.0, 0, [1.0]),
    ],
)
def test_known_weights(u, p, want):
    w = bweights(u, p)
    assert w.dtype == np.float64 and w.shape == (p + 1,)
    np.testing.assert_allclose(w, want, rtol=0, atol=1e-15)


def test_cubic_branch_matches_the_polynomials_bit_for_bit():
    u = np.linspace(0.0, 1.0, 97)
    want = (
        np.stack(
            [
                (1 - u) ** 3,
                (3 * u**3 - 6 * u**2) + 4,
                ((-3 * u**3 + 3 * u**2) + 3 * u) + 1,
                u**3,
            ],
            axis=-1,
        )
        / 6.0
    )
    np.testing.assert_array_equal(bweights(u), want)
    np.testing.assert_array_equal(bweights(u, 3.0), want)
    # The cubic is the general basis written out.
    general = np.stack([_cox_de_boor(u + 3 - i, 3) for i in range(4)], axis=-1)
    np.testing.assert_allclose(bweights(u), general, atol=1e-14)


@pytest.mark.parametrize("p", [1, 2, 4, 5, 6])
def test_general_degrees(p):
    u = np.linspace(0.0, 1.0, 41)
    w = bweights(u, p)
    assert w.shape == (41, p + 1)
    # Exactly the truncated-power sum of each weight's position ...
    for i in range(p + 1):
        np.testing.assert_allclose(w[:, i], _trunc_power((u + p) - i, p), rtol=1e-12, atol=1e-13)
    # ... which is the uniform B-spline: non-negative, summing to one.
    want = np.stack([_cox_de_boor(u + p - i, p) for i in range(p + 1)], axis=-1)
    np.testing.assert_allclose(w, want, atol=1e-12)
    assert (w >= -1e-15).all()
    np.testing.assert_allclose(w.sum(axis=-1), 1.0, atol=1e-12)


def test_degree_zero_is_the_box():
    # A degree-0 spline holds its single control point: weight 1, never all zeros.
    u = np.array([[0.0, 0.25], [0.5, 0.999]])
    w = bweights(u, 0)
    assert w.shape == (2, 2, 1)
    np.testing.assert_array_equal(w, 1.0)


def test_shapes():
    assert bweights(0.2).shape == (4,)
    assert bweights([0.1, 0.2, 0.3]).shape == (3, 4)
    assert bweights(np.zeros((2, 5)), 2).shape == (2, 5, 3)


@pytest.mark.parametrize(
    "x, p, want",
    [(0.0, 1, 0.0), (-2.5, 3, 0.0), (1.0, 1, 1.0), (2.0, 3, 4 / 6), (0.5, 2, 0.125), (5.0, 3, 0.0)],
)
def test_basis(x, p, want):
    assert _Np(x, p) == pytest.approx(want, abs=1e-15)
    assert _Np(np.array([x, x]), p).shape == (2,)


def test_bad_degrees():
    with pytest.raises(ValueError):
        bweights(0.5, -1)
    with pytest.raises(TypeError):
        bweights(0.5, 2.5)
