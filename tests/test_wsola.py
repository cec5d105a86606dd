"""WSOLA time stretch: lengths, grid conversions and bit-exact agreement with a plain
NumPy re-implementation of the algorithm."""

import math

import numpy as np
import pytest

from velmoria._mirovex2 import _reelhost as rh

OV, SEG, SEARCH = 192, 1312, 235
HOP = SEG - OV
HALF = (SEARCH - 1) // 2
PAD = HALF + SEG + 1


def ref_to_buf(d):
    t = np.trunc(np.asarray(d, dtype=np.float64) * 2147483648.0)
    t = np.clip(t, -2147483648.0, 2147483647.0)
    return np.floor((t + 64.0) / 128.0).astype(np.float32)


def ref_from_buf(v):
    t = np.floor(np.asarray(v, dtype=np.float64) + 0.5) * 128.0
    t = np.clip(t, -2147483648.0, 2147483647.0)
    return (t / 2147483648.0).astype(np.float32)


def ref_wsola(x, factor=1.25, trace=None):
    """Straight NumPy transcription of the stretch; ``trace`` collects each block's start."""
    buf = ref_to_buf(x)
    n = buf.size
    skip = factor * HOP
    n_out = max(0, int(math.floor(n / factor + 0.5)))

    def take(a, cnt):
        a = int(a)
        if a >= n or a + cnt <= 0:
            return np.zeros(cnt, np.float32)
        lo = max(a, 0)
        s = buf[lo:min(a + cnt, n)]
        return np.concatenate([np.zeros(lo - a, np.float32), s,
                               np.zeros(cnt - (lo - a) - s.size, np.float32)]).astype(np.float32)

    inv = np.float32(1.0) / np.float32(OV)
    w = np.arange(OV, dtype=np.float32) * inv
    u = np.float32(1.0) - w
    out = np.zeros(n_out, np.float32)
    pbuf = np.zeros(n + 2 * PAD, np.float32)
    pbuf[PAD:PAD + n] = buf
    wins = np.lib.stride_tricks.sliding_window_view(pbuf, OV)
    offsets = np.arange(-HALF, HALF + 1)
    q, blk = 0, 0
    while blk * HOP < n_out:
        o0 = blk * HOP
        emit = min(HOP, n_out - o0)
        if blk == 0:
            blkbuf = take(0, HOP)
        else:
            tail = take(q + HOP, OV)
            nom = int(math.floor(blk * skip + 0.5))
            lo = nom - HALF + PAD
            cands = wins[lo:lo + 2 * HALF + 1].astype(np.float64)
            diff = cands - tail.astype(np.float64)
            ssd = np.zeros(cands.shape[0])
            for j in range(OV):  # running sum in increasing j
                ssd = ssd + diff[:, j] * diff[:, j]
            qj = nom + int(offsets[int(np.argmin(ssd))])
            head = take(qj, OV)
            mix = (tail * u) + (head * w)
            blkbuf = np.concatenate([mix, take(qj + OV, HOP - OV)])
            q = qj
            if trace is not None:
                trace.append(qj)
        out[o0:o0 + emit] = blkbuf[:emit]
        blk += 1
    return ref_from_buf(out)


@pytest.mark.parametrize("n,factor,n_out", [
    (44000, 1.25, 35200), (0, 1.25, 0), (1, 1.25, 1), (2, 1.25, 2), (3, 1.25, 2), (5, 1.25, 4),
    (1400, 1.25, 1120), (1401, 1.25, 1121), (5, 2.0, 3), (10, -1.0, 0), (10, math.inf, 0),
])
def test_output_length(n, factor, n_out):
    y = rh.tempo_wsola(np.zeros(n, np.float32), factor)
    assert y.dtype == np.float32 and y.shape == (n_out,)
    assert rh.TEMPO_SAMPLES == rh.tempo_wsola(np.zeros(rh.WIN_SAMPLES, np.float32)).size


def test_bad_factor_and_shape():
    with pytest.raises(ZeroDivisionError):
        rh.tempo_wsola(np.zeros(10, np.float32), 0)
    with pytest.raises(ValueError):
        rh.tempo_wsola(np.zeros(10, np.float32), math.nan)
    with pytest.raises(ValueError):
        rh.tempo_wsola(np.zeros((2, 10), np.float32))
    with pytest.raises(MemoryError):
        rh.tempo_wsola(np.zeros(10, np.float32), 1e-300)


def _speechlike(n, seed):
    rng = np.random.default_rng(abs(seed))
    if seed < 0:  # sparse clicks: many candidates tie on silence, so the tie-break shows
        x = np.zeros(n)
        x[rng.integers(0, n, n // 300)] = rng.uniform(-0.9, 0.9, n // 300)
        return x
    t = np.arange(n)
    env = 0.5 + 0.5 * np.sin(t / 900.0)
    return (env * (0.4 * np.sin(t * 0.031) + 0.25 * np.sin(t * 0.173)) + 0.05 * rng.standard_normal(n))


@pytest.mark.parametrize("n,factor,dtype,seed", [
    (44000, 1.25, np.float32, 0),
    (44000, 1.25, np.float64, 1),
    (9000, 1.25, np.float32, 2),     # near-end reads of tail, head and continuation
    (6000, 0.8, np.float32, 3),      # stretch instead of compression
    (7000, 2.0, np.float64, 4),
    (3000, 1.25, np.float32, 5),
    (44000, 1.25, np.float32, -1),
])
def test_matches_reference_bit_for_bit(n, factor, dtype, seed):
    x = _speechlike(n, seed).astype(dtype)
    x[::997] *= 3.0  # samples beyond full scale are clipped
    before = x.copy()
    y = rh.tempo_wsola(x, factor)
    assert y.flags.writeable and not np.shares_memory(y, x)
    np.testing.assert_array_equal(x, before)
    assert y.view(np.uint32).tolist() == ref_wsola(x, factor).view(np.uint32).tolist()


def test_periodic_input_keeps_its_period():
    period = np.round(0.3 * np.sin(2 * np.pi * np.arange(80) / 80) * 2**24) / 2**24
    x = np.tile(period, 550).astype(np.float32)
    starts = []
    y = rh.tempo_wsola(x)
    np.testing.assert_array_equal(y, ref_wsola(x, trace=starts))
    assert starts[:4] == [1360, 2720, 4160, 5520]


def test_silence_and_no_search_prefix():
    assert not rh.tempo_wsola(np.zeros(44000, np.float32)).any()
    x = _speechlike(1401, 7).astype(np.float32)
    # the first sample of block 1 is tail[0], so 1401 samples come back as the first 1121 on the grid
    np.testing.assert_array_equal(rh.tempo_wsola(x), ref_from_buf(ref_to_buf(x[:1121])))


def test_grid_conversions():
    vals = np.array([2.0**-24, -(2.0**-24), 2.0**-25, -(2.0**-25), 1.0, 3.0, -1.0, -7.0, 0.5], np.float64)
    np.testing.assert_array_equal(rh._wsola_to_buf(vals), [1, -1, 1, 0, 2**24, 2**24, -(2**24), -(2**24), 2**23])
    y = rh.tempo_wsola(vals.astype(np.float32), 1.0)
    np.testing.assert_array_equal(y, [2.0**-24, -(2.0**-24), 2.0**-24, 0.0, 1.0, 1.0, -1.0, -1.0, 0.5])
    grid = np.array([[0.25, -0.75], [2.5, -3.5]])
    out = rh._wsola_from_buf(grid * 2**24 / 128)
    assert out.shape == (2, 2) and out.dtype == np.float32
    np.testing.assert_array_equal(out, ref_from_buf(grid * 2**24 / 128))
    assert rh._wsola_from_buf(np.array([16777216.0]))[0] == 1.0  # the upper clip bound rounds to 1.0


def test_non_finite_samples_are_defined():
    x = _speechlike(6000, 9).astype(np.float32)
    x[[10, 2000, 4000]] = [np.nan, np.inf, -np.inf]
    y = rh.tempo_wsola(x)
    assert np.isfinite(y).all()
    clean = x.copy()
    clean[10], clean[2000], clean[4000] = 0.0, 1.0, -1.0
    np.testing.assert_array_equal(y, rh.tempo_wsola(clean))
    np.testing.assert_array_equal(rh._wsola_to_buf([np.nan]), [0.0])
