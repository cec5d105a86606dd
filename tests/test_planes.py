"""Decoder input rows: plan, latent channels, phase planes and conversions."""

import numpy as np
import pytest

from velmoria._mirovex2 import _reelhost as rh

SHAPE = (rh.LC, rh.LH, rh.LW)


def latents(k, dtype=np.float32, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(SHAPE).astype(dtype) for _ in range(k)]


def expected_plan(blk, has_prev):
    return [(j, p) for j in range(blk) for p in range(3 if (j == 0 and not has_prev) else 0, 4)]


@pytest.mark.parametrize("blk,has_prev,n", [(6, False, 21), (8, True, 32), (1, False, 1), (1, True, 4),
                                            (0, False, 0), (0, True, 0), (3, False, 9)])
def test_rows_follow_the_plan(blk, has_prev, n):
    lats = latents(max(blk, 1) + 2)  # extra latents are not read
    prev = latents(1, seed=9)[0] if has_prev else None
    xs, got_n = rh.build_dec_inputs(lats, blk, prev)
    assert got_n == n and xs.shape == (n, 36, rh.LH, rh.LW) and xs.dtype == np.float32
    assert xs.flags.c_contiguous
    for k, (j, p) in enumerate(expected_plan(blk, has_prev)):
        np.testing.assert_array_equal(xs[k, :16], lats[j])
        before = lats[j - 1] if j > 0 else (prev if has_prev else lats[0])
        np.testing.assert_array_equal(xs[k, 16:32], before)
        phase = np.zeros((4, rh.LH, rh.LW), np.float32)
        phase[p] = 1.0
        np.testing.assert_array_equal(xs[k, 32:], phase)


def test_inputs_are_converted_and_left_alone():
    lats = latents(2, dtype=np.float64)
    copies = [a.copy() for a in lats]
    prev = np.full(rh.LC * rh.PLANE, 0.1)  # flat is fine: only the value count matters
    xs, n = rh.build_dec_inputs(lats, 2, prev)
    assert n == 8
    np.testing.assert_array_equal(xs[5, :16], lats[1].astype(np.float32))
    np.testing.assert_array_equal(xs[0, 16:32], np.full(SHAPE, np.float32(0.1)))
    for a, b in zip(lats, copies):
        np.testing.assert_array_equal(a, b)


def test_bad_latents():
    with pytest.raises(ValueError):
        rh.build_dec_inputs([np.zeros(100, np.float32)], 1, None)
    with pytest.raises(IndexError):
        rh.build_dec_inputs(latents(2), 3, None)
