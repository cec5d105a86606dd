"""Eye-key map, level calibration, the eye path lookup and the hazard's time code."""

import numpy as np
import pytest

from tests.s2u_refs import path_reference
from velmoria._s2u.host import EyeMap, XCal, path_delta, tau_feat

# -- time code ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tau, started, idx",
    [
        (0, False, 0),
        (3, False, 0),
        (4, False, 1),
        (3, True, 13),
        (124, False, 11),
        (125, True, 25),
        (999_999_999, False, 12),
        (37, True, 20),
        (38, True, 21),
    ],
)
def test_tau_feat_bins(tau, started, idx):
    v = tau_feat(tau, started)
    assert v.dtype == np.float32 and v.shape == (26,)
    assert v.tolist() == [1.0 if i == idx else 0.0 for i in range(26)]


# -- eye path ----------------------------------------------------------------------------------


@pytest.fixture
def path():
    rng = np.random.default_rng(5)
    c = np.array([0.0, 0.7, 1.3, 1.3 + 1e-13, 2.9, 4.0])
    d = rng.standard_normal((6, 12))
    d[0] = 0.0
    return d, c


@pytest.mark.parametrize("u", [np.linspace(-0.2, 0.3, 12), np.float64(0.05), 0.05])
def test_path_delta_matches_rule_by_rule(path, u):
    d, c = path
    keys = np.concatenate(
        [[-1.3, -0.0, 0.0, 0.35, 0.7, 1.0, 1.3, 1.3 + 5e-14, 2.0, 2.9, 3.99, 4.0, 4.5, 40.0]]
    )
    got = path_delta(keys, d, c, u)
    assert got.dtype == np.float64 and got.shape == (keys.shape[0], 12)
    want = np.stack([path_reference(q, d, c, np.asarray(u)) for q in keys])
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(path_delta(0.0, d, c, u), np.zeros((1, 12)))
    np.testing.assert_array_equal(path_delta(4.0, d, c, u), d[-1:])  # on the last knot, exactly
    np.testing.assert_allclose(path_delta(0.7, d, c, u), d[1:2], rtol=0, atol=1e-15)


def test_path_delta_single_key_and_nan(path):
    d, c = path
    assert path_delta(1.0, d, c, 0.0).shape == (1, 12)
    assert np.isnan(path_delta([np.nan], d, c, 0.0)).all()


def test_path_delta_tiny_first_knot():
    c = np.array([0.0, 1e-12, 1.0])
    d = np.array([[0.0, 0.0], [1.0, 2.0], [3.0, 4.0]])
    # The first segment's length is floored at 1e-9 for keys at or below 0.
    np.testing.assert_array_equal(path_delta(-1e-9, d, c, 0.0), [[-1.0, -2.0]])


# -- eye-key map -------------------------------------------------------------------------------


def _emap_ref(e_img, P, f, a_ref=0.73):
    """The map in its plainest form: a Python loop for the envelope and the knots."""
    out = np.zeros((len(f), 2))
    f = np.maximum(np.asarray(f, float), 0.0)
    for s in (0, 1):
        env, run = [], -np.inf
        for v in e_img[:, s]:
            run = max(run, v)
            env.append(run)
        xs, ks = [env[0]], [P[0]]
        for i in range(1, len(env)):
            if env[i] - env[i - 1] > 0.001:
                xs.append(env[i])
                ks.append(P[i])
        A = env[-1] if env[-1] < a_ref else a_ref
        if len(xs) > 1:
            out[:, s] = np.interp(env[0] + f * (A - env[0]), xs, ks)
    return out


def test_eyemap_worked_example():
    left = [0.10, 0.30, 0.3005, 0.50, 0.40, 0.70]
    e = np.stack([left, [0.05, 0.1, 0.2, 0.3, 0.4, 0.5], [9] * 6], axis=1)
    em = EyeMap(e, np.arange(6))
    np.testing.assert_array_equal(em.knots[0][0], [0.10, 0.30, 0.50, 0.70])
    np.testing.assert_array_equal(em.knots[0][1], [0, 1, 3, 5])
    assert em.rest == [0.10, 0.05] and em.A == [0.70, 0.5]
    assert em.P.dtype == np.float64
    k = em.key([-0.3, 0, 0.25, 0.5, 1, 1.5])
    np.testing.assert_allclose(k[:, 0], [0, 0, 0.75, 2, 5, 5], atol=1e-12)
    assert not np.array_equal(k[:, 0], k[:, 1])  # the eyes differ where their closures do


@pytest.mark.parametrize(
    "col, P, f, want",
    [
        ([0.2, 0.9], [0, 4], [1, 2], [4 * 0.53 / 0.7, 4]),
        ([0.3, 0.3, 0.3005], [7, 8, 9], [0, 1, 5], [0.0, 0.0, 0.0]),  # one knot: 0.0, not P[0]
        ([0.8, 0.9], [2, 6], [0, 0.5, 3], [2, 2, 2]),  # a_ref below rest: always P[0]
        ([0.1, 0.1005, 0.101, 0.1015, 0.5], [0, 1, 2, 3, 4], [1], [4.0]),
    ],
)
def test_eyemap_cases(col, P, f, want):
    e = np.stack([col, col], axis=1)
    k = EyeMap(e, P).key(f)
    np.testing.assert_allclose(k[:, 0], want, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(k, _emap_ref(e, np.asarray(P, float), f))


def test_eyemap_small_rises_do_not_make_knots_but_raise_the_reference():
    # Five rises of 0.0009 add up to 0.0045, but none makes a knot; the reference closure is
    # still the largest closure measured.
    col = [0.1, 0.3, 0.3009, 0.3018, 0.3027, 0.3036, 0.3045]
    em = EyeMap(np.stack([col, col], 1), np.arange(7))
    assert len(em.knots[0][0]) == 2
    assert em.A[0] == 0.3045


def test_eyemap_matches_plain_formulation():
    rng = np.random.default_rng(11)
    e = np.cumsum(rng.uniform(-0.02, 0.08, (12, 3)), axis=0) + 0.1
    P = np.cumsum(rng.uniform(0.1, 1.0, 12))
    f = rng.uniform(-0.5, 2.0, 300)
    for a_ref in (0.73, 0.3, 5.0):
        np.testing.assert_array_equal(EyeMap(e, P, a_ref).key(f), _emap_ref(e, P, f, a_ref))


def test_eyemap_empty_curve_and_refusals():
    em = EyeMap([[0.1, 0.1], [0.5, 0.5]], [0, 1])
    assert em.key([]).shape == (0, 2)
    with pytest.raises(IndexError):
        EyeMap(np.zeros((3, 1)), [0, 1, 2])
    with pytest.raises(IndexError):
        EyeMap(np.zeros((0, 2)), [])
    with pytest.raises(IndexError):
        EyeMap(np.zeros((3, 2)), [0, 1])
    with pytest.raises((TypeError, ValueError)):
        em.key(0.5)
    with pytest.raises((TypeError, ValueError)):
        em.key(np.zeros((3, 2)))


# -- level calibration -------------------------------------------------------------------------

P5 = np.array([0.0, 0.8, 1.5, 2.6, 4.0])


def test_xcal_tables_and_lookups():
    xc = XCal([1, 3, 2.5, 4], P5)
    assert xc.E == 5 and xc.P is not None and xc.P.dtype == np.float64
    np.testing.assert_array_equal(xc.a, [0, 1, 2, 3, 4])
    np.testing.assert_array_equal(xc.b, [0, 1, 3, 2.5, 4])
    np.testing.assert_array_equal(xc.s, [0, 1, 2.5, 2.75, 4])
    assert xc.b.dtype == xc.s.dtype == np.float64
    assert xc.lev(-1.0) == 0 and xc.lev(9.0) == 4 and isinstance(xc.lev(1.0), np.float64)
    np.testing.assert_allclose(xc.lev([0.4, 2.05]), [0.5, 2.5])
    assert xc.par(-0.5) == P5[0] and xc.par(5) == P5[-1]
    np.testing.assert_allclose(xc.par([0.5, 2.5]), [0.4, 2.05])


def test_xcal_float64_p_is_held_as_given():
    assert XCal([1, 2, 3, 4], P5).P is P5


def test_xcal_identity_calibration_gives_the_mean_key():
    xc = XCal([1, 2, 3, 4], P5)
    rng = np.random.default_rng(2)
    kfl = rng.uniform(-0.5, 4.5, (50, 2))
    k = xc.keys(kfl)
    lev = np.interp(kfl, P5, np.arange(5.0))
    s_star = (lev[:, 0] + lev[:, 1]) / 2
    want = np.interp(s_star, np.arange(5.0), P5)
    np.testing.assert_array_equal(k[:, 0], want)
    np.testing.assert_array_equal(k[:, 1], want)


def _keys_ref(m, P, kfl):
    E = len(P)
    a = np.arange(E, dtype=float)
    b = np.concatenate([[0.0], m])
    s = (a + b) / 2
    lev = lambda p: np.interp(p, P, a)  # noqa: E731
    par = lambda lv: np.interp(lv, a, P)  # noqa: E731
    keep = [0] + [i for i in range(1, E) if s[i] - s[i - 1] > 1e-9]
    ss = (lev(kfl[:, 0]) + lev(kfl[:, 1])) / 2
    an = np.interp(ss, s[keep], a[keep])
    bn = np.interp(an, a, b)
    return np.stack([par(an), par(bn)], 1), ss


@pytest.mark.parametrize("m", [[1, 3, 2.5, 4], [1, 1, 3, 4], [0.5, 2.5, 2, 4.5], [2, 1, 3, 4]])
def test_xcal_keys_keep_the_mean_level(m):
    rng = np.random.default_rng(3)
    kfl = rng.uniform(0, 4.0, (40, 2))
    xc = XCal(m, P5)
    got = xc.keys(kfl)
    want, ss = _keys_ref(np.asarray(m, float), P5, kfl)
    np.testing.assert_array_equal(got, want)
    if np.all(np.diff(xc.s) > 1e-9):
        # Every pair takes part in the inversion: the mean level index of the two eyes is kept
        # wherever it lies within the pairs' means.
        lv = (xc.lev(got[:, 0]) + xc.lev(got[:, 1])) / 2
        inside = (ss >= xc.s[0]) & (ss <= xc.s[-1])
        np.testing.assert_allclose(lv[inside], ss[inside], atol=1e-12)


def test_xcal_flat_step_leaves_the_inversion_only():
    # b drops by exactly one from entry 1 to 2: s[2] == s[1], entry 2 is left out of the
    # inversion but still pairs level 2 with level 1.
    xc = XCal([2, 1, 3, 4], P5)
    assert xc.s[1] == xc.s[2] == 1.5
    # Mean level 1.5 inverts to nominal level 1, paired with level 2.
    np.testing.assert_allclose(xc.keys([[P5[1], P5[2]]]), [[P5[1], P5[2]]])
    # Mean level 2 lies between the kept means 1.5 and 3: nominal 1 + 2/3, whose partner is
    # read off all pairs, entry 2 included: 2 + (2/3) * (1 - 2).
    a, b = 1 + 2 / 3, 2 - 2 / 3
    want = [[P5[1] + (a - 1) * (P5[2] - P5[1]), P5[1] + (b - 1) * (P5[2] - P5[1])]]
    np.testing.assert_allclose(xc.keys([[P5[2], P5[2]]]), want, rtol=0, atol=1e-12)


def test_xcal_single_level():
    xc = XCal([], [0.7])
    assert xc.lev([-1.0, 5.0]).tolist() == [0.0, 0.0]
    assert xc.par([-1.0, 3.0]).tolist() == [0.7, 0.7]
    np.testing.assert_array_equal(xc.keys([[0.1, 5.0], [9.0, 0.0]]), [[0.7, 0.7], [0.7, 0.7]])


def test_xcal_integer_calibration_is_held_as_float64():
    assert XCal(np.array([1, 2, 3, 4], dtype=np.int32), P5).b.dtype == np.float64


@pytest.mark.parametrize(
    "m, P, msg",
    [
        ([1, 2, np.nan, 4], P5, "xcal_m must hold 4 finite floats"),
        ([1, 2, np.inf, 4], P5, "xcal_m must hold 4 finite floats"),
        ([[1, 2, 3, 4]], P5, "xcal_m must hold 4 finite floats"),
        ([1, 2, 3], P5, "xcal_m must hold 4 finite floats"),
        (None, P5, "xcal_m must hold 4 finite floats"),
        (np.r_[np.zeros(8), -np.inf], np.arange(10.0), "xcal_m must hold 9 finite floats"),
        ([], [], "xcal_m must hold -1 finite floats"),
    ],
)
def test_xcal_refuses_bad_calibrations(m, P, msg):
    with pytest.raises(ValueError) as ei:
        XCal(m, P)
    assert str(ei.value) == msg


@pytest.mark.parametrize("P", [[0.0, 1.0, 0.5], [0.0, 1.0, 1.0], [0.0, np.nan, 2.0]])
def test_xcal_refuses_key_positions_that_do_not_ascend(P):
    with pytest.raises(ValueError, match="P must hold 3 ascending key positions"):
        XCal([1, 2], P)


@pytest.mark.parametrize("m", [[3, 1, 0.6, 4], [1, 3, 1, 0.8]])
def test_xcal_refuses_retained_means_that_do_not_ascend(m):
    # s falls over two consecutive entries: the kept pair means step back.
    with pytest.raises(ValueError, match=r"^xcal_m must hold 4 finite floats whose retained"):
        XCal(m, P5)
