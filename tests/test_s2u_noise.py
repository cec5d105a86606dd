"""Noise sources of the head-motion model: seeded draws and exact replay."""

import numpy as np
import pytest

from velmoria._s2u.host import NumpyNoise, RecNoise

PR = np.array([[0.5, 1.0, 2.0, 0.0, 0.5]], dtype=np.float32)


def _script(src, calls):
    # Calls a noise source in the given order; returns what it gave, kind by kind.
    out = {"code": [], "u": [], "x0": []}
    for c in calls:
        if c == "code":
            out["code"].append(src.code(PR))
        elif c == "u":
            out["u"].append(src.u())
        else:
            out["x0"].append(src.x0(c))
    return out


CALLS = ["code", "u", 7, "u", 7, "code", "u", 3, 1, "code"]


def test_numpy_noise_draws_one_pcg64_stream_in_call_order():
    got = _script(NumpyNoise(1234), CALLS)
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence(1234)))
    want = {"code": [], "u": [], "x0": []}
    for c in CALLS:
        if c == "code":
            p = PR[0].astype(np.float64)
            want["code"].append(rng.choice(len(p), p=p / p.sum()))
        elif c == "u":
            want["u"].append(np.float32(rng.random()))
        else:
            want["x0"].append(np.float32(rng.standard_normal((1, c))))
    assert got["code"] == want["code"] and all(type(c) is int for c in got["code"])
    for g, w in zip(got["u"], want["u"]):
        assert g.dtype == np.float32 and g.shape == (1,) and g[0] == w
    for g, w in zip(got["x0"], want["x0"]):
        assert g.dtype == np.float32 and g.shape == w.shape
        np.testing.assert_array_equal(g, w)
    # A text seed converts like int().
    assert _script(NumpyNoise("1234"), CALLS)["code"] == got["code"]


def test_numpy_noise_order_matters_and_seeds_repeat():
    a, b = NumpyNoise(5), NumpyNoise(5)
    ua, ca = a.u(), a.code(PR)
    cb, ub = b.code(PR), b.u()
    assert ua[0] != ub[0]
    c = NumpyNoise(5)
    assert (c.u()[0], c.code(PR)) == (ua[0], ca)


def test_numpy_noise_categorical_weights():
    src = NumpyNoise(7)
    pr = np.array([[1.0, 3.0], [100.0, 0.0]])  # second row ignored
    draws = np.array([src.code(pr) for _ in range(4000)])
    assert abs(draws.mean() - 0.75) < 0.03
    zero = np.array([[0.0, 2.0, 0.0, 1.0]])
    assert {src.code(zero) for _ in range(500)} <= {1, 3}


@pytest.mark.parametrize("pr", [[[0.0, 0.0]], [[1.0, -0.5]], [[np.nan, 1.0]], [[np.inf, 1.0]]])
def test_numpy_noise_refuses_bad_weights(pr):
    with pytest.raises(ValueError):
        NumpyNoise(1).code(np.array(pr))


@pytest.mark.parametrize("seed, exc", [("x", ValueError), (-1, ValueError), (None, TypeError)])
def test_numpy_noise_refuses_bad_seeds(seed, exc):
    with pytest.raises(exc):
        NumpyNoise(seed)


def test_recording_replays_exactly_whatever_the_interleaving():
    seeded = _script(NumpyNoise(99), CALLS)
    rec = {"code": seeded["code"], "u": [u[0] for u in seeded["u"]], "x0": seeded["x0"]}
    src = RecNoise(rec)
    # Another interleaving, and another pr: the replay is per stream.
    reordered = ["u", "u", "u", 7, 7, 3, 1, "code", "code", "code"]
    got = _script(src, reordered)
    assert got["code"] == seeded["code"]
    for g, w in zip(got["u"], seeded["u"]):
        assert g.dtype == np.float32 and g.shape == (1,) and g[0] == w[0]
    for g, w in zip(got["x0"], seeded["x0"]):
        assert g.dtype == np.float32
        np.testing.assert_array_equal(g, w)
    assert (src.ic, src.iu, src.ix) == (3, 3, 4)


def test_recording_conversions():
    rec = {
        "code": np.array([4, 0]),
        "u": np.array([[1 / 3], [0.999999999]]),  # float64 rounded to float32 on the way out
        "x0": [np.arange(3.0), np.arange(3.0).reshape(1, 3) + 0.1],
    }
    src = RecNoise(rec)
    assert src.code(np.zeros((1, 2))) == 4  # a weight of 0, a shorter pr: still the record
    assert src.code(None) == 0
    assert src.u()[0] == np.float32(1 / 3)
    assert src.u()[0] == np.float32(1.0)
    np.testing.assert_array_equal(src.x0(3), [[0.0, 1.0, 2.0]])
    np.testing.assert_array_equal(src.x0(3), np.float32([[0.1, 1.1, 2.1]]))
    # The copies are the source's own.
    rec["code"][1] = 9
    assert src.codes[1] == 0


def test_recording_exhaustion_leaves_the_other_streams():
    src = RecNoise({"code": [1, 2, 3], "u": [0.5], "x0": [np.zeros(2)] * 10})
    assert [src.code(PR) for _ in range(3)] == [1, 2, 3]
    with pytest.raises(IndexError):
        src.code(PR)
    assert src.ic == 3
    for _ in range(10):
        src.x0(2)
    with pytest.raises(IndexError):
        src.x0(2)
    assert src.u()[0] == 0.5


def test_recording_bad_elements_do_not_move_the_cursor():
    src = RecNoise({"code": ["x", 2], "u": [[0.1, 0.2], 0.3], "x0": [np.zeros(4), np.zeros(3)]})
    with pytest.raises(ValueError):
        src.code(PR)
    with pytest.raises(ValueError):
        src.u()
    with pytest.raises(ValueError):
        src.x0(3)
    assert (src.ic, src.iu, src.ix) == (0, 0, 0)


@pytest.mark.parametrize(
    "rec, exc, key",
    [
        ({"u": [], "x0": []}, KeyError, "code"),
        ({"x0": []}, KeyError, "code"),
        ({"code": [], "x0": []}, KeyError, "u"),
        ({"code": [], "u": []}, KeyError, "x0"),
        ({"code": 3, "u": [], "x0": []}, TypeError, None),
    ],
)
def test_recording_refusals(rec, exc, key):
    with pytest.raises(exc) as ei:
        RecNoise(rec)
    if key is not None:
        assert ei.value.args[0] == key
