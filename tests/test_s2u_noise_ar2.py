"""Second-order autoregressive noise of the eye model: exact rows, windows, release."""

import numpy as np
import pytest

from velmoria._s2u.host import BURN, AR2Noise

RES = {
    "ar": [
        {"a1": 0.9, "a2": -0.2, "sig": 0.05},
        {"a1": 1.2, "a2": -0.35, "sig": 0.5},
        {"a1": "0.1", "a2": 0, "sig": 1},
    ],
    "B": "not read",
}


def _reference(res, seed, n):
    # Channel j: draws of default_rng([base, j]) taken in one call; draws 0, 1 unused, 2..199
    # warm the recursion up, 200 + t drives row t.
    base = (seed ^ 0x5A5A5A5A) % 2**32
    cols = []
    for j, ch in enumerate(res["ar"]):
        a1, a2, sig = float(ch["a1"]), float(ch["a2"]), float(ch["sig"])
        e = np.random.Generator(np.random.PCG64(np.random.SeedSequence([base, j])))
        e = e.standard_normal(200 + n) * sig
        l1 = l2 = 0.0
        col = []
        for t in range(2, 200 + n):
            l1, l2 = (a1 * l1 + a2 * l2) + float(e[t]), l1
            if t >= 200:
                col.append(l1)
        cols.append(col)
    return np.array(cols, dtype=np.float64).T.reshape(n, len(res["ar"]))


def test_rows_match_the_recursion_whatever_the_windows():
    want = _reference(RES, 77, 3000)
    whole = AR2Noise(RES, 77).rows(0, 3000)
    assert whole.dtype == np.float64 and whole.shape == (3000, 3)
    np.testing.assert_array_equal(whole, want)
    src = AR2Noise(RES, 77)
    cut = np.concatenate([src.rows(0, 10), src.rows(10, 2000), src.rows(2000, 3000)])
    np.testing.assert_array_equal(cut, want)
    # Overlapping and repeated windows, and one far ahead, agree too.
    src = AR2Noise(RES, 77)
    np.testing.assert_array_equal(src.rows(2500, 3000), want[2500:])
    np.testing.assert_array_equal(src.rows(5, 1500), want[5:1500])
    np.testing.assert_array_equal(src.rows(5, 6), want[5:6])


def test_rows_handed_out_never_change():
    src = AR2Noise(RES, 3)
    first = src.rows(0, 100)
    keep = first.copy()
    src.rows(0, 9000)
    src.rows(8000, 9000)  # releases rows 0..7999
    np.testing.assert_array_equal(first, keep)


def test_growth_is_in_whole_blocks():
    src = AR2Noise(RES, 0)
    assert AR2Noise.BLOCK == 1024 and BURN == 200
    assert src.buf.shape == (0, 3) and src.b0 == 0
    src.rows(0, 1)
    assert len(src.buf) == 1024
    src.rows(0, 1025)
    assert len(src.buf) == 2048
    assert src.rows(7, 7).shape == (0, 3)


def test_release_behind_the_reader():
    src = AR2Noise(RES, 11)
    want = src.rows(5000, 6000)
    assert src.b0 == 5000 and src.b0 + len(src.buf) == 6144
    with pytest.raises(IndexError) as ei:
        src.rows(4999, 5100)
    assert ei.value.args == ("AR2Noise: rows already released",)
    assert src.b0 == 5000 and len(src.buf) == 1144
    np.testing.assert_array_equal(src.rows(5000, 6000), want)
    np.testing.assert_array_equal(want, _reference(RES, 11, 6000)[5000:])


def test_release_threshold():
    src = AR2Noise(RES, 1)
    src.rows(4096, 4100)  # exactly 4096 rows behind: nothing released
    assert src.b0 == 0
    src.rows(0, 1)
    src.rows(4097, 4100)  # one row further: every row before it goes
    assert src.b0 == 4097
    with pytest.raises(IndexError, match="AR2Noise: rows already released"):
        src.rows(4096, 4100)


def test_negative_start_is_released():
    with pytest.raises(IndexError, match="^AR2Noise: rows already released$"):
        AR2Noise(RES, 1).rows(-1, 5)


@pytest.mark.parametrize("s1, s2", [(5, 5 + 2**32), (-1, 2**32 - 1), (np.int64(9), 9)])
def test_seeds_agree_modulo_2_32(s1, s2):
    np.testing.assert_array_equal(AR2Noise(RES, s1).rows(0, 50), AR2Noise(RES, s2).rows(0, 50))
    assert not np.array_equal(AR2Noise(RES, 5).rows(0, 50), AR2Noise(RES, 6).rows(0, 50))


def test_channels_and_plain_innovations():
    assert AR2Noise({"ar": []}, 4).rows(3, 10).shape == (7, 0)
    # With no feedback row t is sig times draw 200 + t of the channel's generator.
    res = {"ar": [{"a1": 0, "a2": 0, "sig": 2.5}, {"a1": 0.0, "a2": 0.0, "sig": 1.0}]}
    got = AR2Noise(res, 42).rows(0, 2000)
    base = (42 ^ 0x5A5A5A5A) % 2**32
    for j, sig in enumerate((2.5, 1.0)):
        draws = np.random.default_rng([base, j]).standard_normal(2200)
        np.testing.assert_array_equal(got[:, j], draws[200:] * sig)


@pytest.mark.parametrize(
    "res, seed, exc",
    [
        ({}, 1, KeyError),
        ({"ar": [{"a1": 1, "a2": 0}]}, 1, KeyError),
        ({"ar": [{"a1": "x", "a2": 0, "sig": 1}]}, 1, ValueError),
        (RES, 1.5, TypeError),
    ],
)
def test_construction_refusals(res, seed, exc):
    with pytest.raises(exc):
        AR2Noise(res, seed)
