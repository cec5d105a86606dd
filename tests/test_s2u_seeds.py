"""Seeds from text keys and the encoder's number helpers, checked against plain formulations."""

import hashlib

import numpy as np
import pytest

from tests.s2u_refs import zscore_reference
from velmoria._s2u.host import _md5, f16rt, item_seed, seed_of, zscore_native


def _digest32(text):
    return int(hashlib.md5(text.encode("utf-8")).hexdigest()[:8], 16)


@pytest.mark.parametrize("key", ["abc", "", "speaker-7/utt-0031", "Grüße, 東京", "x" * 1000])
def test_seeds_are_the_first_four_digest_bytes(key):
    assert _md5(key) == _digest32(key)
    assert item_seed(key) == _digest32(key) % 2**31
    assert 0 <= item_seed(key) < 2**31


def test_seed_examples():
    assert _md5("abc") == 2416005272  # digest begins 90 01 50 98
    assert item_seed("abc") == 268521624
    assert _md5("") == _digest32("")


def test_seed_of_joins_tag_and_key_with_a_colon_unreduced():
    assert seed_of("ab", "c") == _md5("ab:c") == _digest32("ab:c")
    assert seed_of(1, 2) == seed_of("1", "2") == _digest32("1:2")
    # Keys whose digest starts with a byte of 0x80 or more give seeds of 2**31 and above,
    # and item_seed of the joined text gives the same less 2**31.
    high = next(k for k in range(1000) if _digest32(f"t:{k}") >= 2**31)
    s = seed_of("t", high)
    assert s >= 2**31
    assert item_seed(f"t:{high}") == s - 2**31


@pytest.mark.parametrize("bad", [b"abc", 12, None])
def test_md5_takes_text_only(bad):
    with pytest.raises(TypeError):
        _md5(bad)
    with pytest.raises(TypeError):
        item_seed(bad)


def _half_table():
    """Every finite half-precision value, as float64, with its bit pattern, ascending."""
    bits = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    vals = bits.view(np.float16).astype(np.float64)
    ok = np.isfinite(vals) & ~((bits == 0x8000))  # one zero is enough
    order = np.argsort(vals[ok], kind="stable")
    return vals[ok][order], bits[ok][order]


def _f16rt_reference(x):
    """Round float32 values to the nearest half (ties to the even bit pattern), by search in the
    table of all halves; magnitudes of 65520 and above overflow to infinity."""
    vals, bits = _half_table()
    x = np.asarray(x, np.float32).astype(np.float64).ravel()
    out = np.empty_like(x)
    for n, v in enumerate(x):
        if abs(v) >= 65520.0:
            out[n] = np.copysign(np.inf, v)
            continue
        k = np.searchsorted(vals, v)
        lo, hi = max(k - 1, 0), min(k, len(vals) - 1)
        dlo, dhi = abs(v - vals[lo]), abs(vals[hi] - v)
        if dlo < dhi or (dlo == dhi and bits[lo] % 2 == 0):
            out[n] = vals[lo]
        else:
            out[n] = vals[hi]
        if out[n] == 0.0:
            out[n] = np.copysign(0.0, v)
    return out.astype(np.float32)


def test_f16rt_rounds_to_nearest_half_ties_to_even():
    rng = np.random.default_rng(5)
    x = np.concatenate([
        rng.standard_normal(2000).astype(np.float32) * np.float32(3.0),
        (rng.standard_normal(500) * 1e-5).astype(np.float32),          # subnormal halves
        (rng.uniform(-70000, 70000, 500)).astype(np.float32),
        # exact ties between neighbouring halves: 1 + k * 2**-11 for odd k
        (1.0 + np.arange(1, 40, 2) * 2.0 ** -11).astype(np.float32),
        np.float32([65504.0, 65519.99, 65520.0, -65520.0, 0.0, -0.0]),
    ])
    got = f16rt(x)
    assert got.dtype == np.float32 and got.shape == x.shape
    np.testing.assert_array_equal(got, _f16rt_reference(x))


def test_f16rt_examples_and_shape():
    assert f16rt(1 / 3) == np.float32(0.333251953125)
    assert f16rt(65504.0) == 65504.0
    assert np.isinf(f16rt(65520.0))
    assert f16rt(1.0 + 2.0 ** -11) == 1.0              # tie: to the even neighbour, 1.0
    assert f16rt(1.0 + 3 * 2.0 ** -11) == 1.0 + 2.0 ** -9
    a = f16rt(np.ones((2, 3, 4), np.float64))
    assert a.shape == (2, 3, 4) and a.dtype == np.float32


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16])
def test_zscore_native_matches_the_stepwise_formulation(dtype):
    rng = np.random.default_rng(11)
    buf = (rng.standard_normal(32000) * 900 + 40).astype(dtype)
    got = zscore_native(buf)
    assert got.dtype == np.float32 and got.shape == buf.shape
    np.testing.assert_array_equal(got, zscore_reference(buf))


def test_zscore_native_inverse_deviation_is_float32():
    # A formulation with the inverse deviation in float64 differs in the low bits: the test
    # above pins the float32 step, not just the formula.
    rng = np.random.default_rng(3)
    buf = rng.standard_normal(32000) * 0.37
    b = buf - buf.mean()
    as64 = (b * (1.0 / np.sqrt(np.mean(b * b) + 1e-7))).astype(np.float32)
    assert not np.array_equal(zscore_native(buf), as64)


def test_zscore_native_of_a_constant_window_is_zeros():
    with np.errstate(all="raise"):
        got = zscore_native(np.full(32000, 0.25, np.float32))
    assert got.dtype == np.float32
    assert not got.any()
