"""Sliding PCM buffer: growth, compaction, shrink, aliasing, offsets and refusals."""

import numpy as np
import pytest

from velmoria._mirovex2 import _reelhost as rh

ZERO_COUNTERS = dict.fromkeys([
    "live_samples", "backing_bytes", "peak_backing_bytes", "input_samples_copied",
    "retained_samples_moved", "aliased_samples_snapshotted", "allocations", "absolute_base",
    "absolute_fed"], 0)


def ramp(a, b):
    return np.arange(a, b, dtype=np.float32)


def test_new_buffer_and_first_append():
    b = rh._SlidingPCM()
    assert b.minimum_capacity == 51200 and b.storage.size == 0 and b.live.size == 0
    c = b.counters()
    assert c == ZERO_COUNTERS and list(c) == list(ZERO_COUNTERS)
    b.append(ramp(0, 1000))
    assert b.counters() == {
        "live_samples": 1000, "backing_bytes": 4 * 51200, "peak_backing_bytes": 4 * 51200,
        "input_samples_copied": 1000, "retained_samples_moved": 0, "aliased_samples_snapshotted": 0,
        "allocations": 1, "absolute_base": 0, "absolute_fed": 1000}
    assert b.peak_capacity == 51200 and b.moved_samples == 0 and (b.base, b.fed) == (0, 1000)
    np.testing.assert_array_equal(b.live, ramp(0, 1000))


@pytest.mark.parametrize("pcm", [[], np.zeros(0, np.float32), np.zeros((0, 4)), np.zeros((3, 0), np.int16)])
def test_empty_inputs_change_nothing(pcm):
    b = rh._SlidingPCM()
    b.append(pcm)
    assert b.counters() == ZERO_COUNTERS


@pytest.mark.parametrize("pcm", [3.0, np.float32(1.0), np.ones((2, 3)), [np.ones(4)], [[1.0, 2.0]]])
def test_append_needs_one_dimension(pcm):
    b = rh._SlidingPCM()
    b.append([1.0, 2.0])
    before = b.counters()
    with pytest.raises(ValueError, match="^one-dimensional PCM required$"):
        b.append(pcm)
    assert b.counters() == before


def test_conversion_error_passes_through():
    b = rh._SlidingPCM()
    with pytest.raises(ValueError):
        b.append(["a", "b"])
    assert b.counters() == ZERO_COUNTERS


def test_values_convert_without_scaling():
    b = rh._SlidingPCM()
    b.append(np.array([1000, -32768], np.int16))
    b.append([0.1, 2])
    np.testing.assert_array_equal(b.live, np.array([1000.0, -32768.0, 0.1, 2.0], np.float32))


@pytest.mark.parametrize("arg", [0, -5, True, 51200.0, np.int64(100), "100", None])
def test_constructor_refusals(arg):
    with pytest.raises(ValueError, match="^positive capacity required$"):
        rh._SlidingPCM(arg)


@pytest.mark.parametrize("arg", [-1, True, 3.0, np.int64(3), None])
def test_discard_refusals(arg):
    b = rh._SlidingPCM()
    b.append(ramp(0, 10))
    with pytest.raises(ValueError, match="^nonnegative absolute sample offset required$"):
        b.discard_before(arg)
    assert (b.base, b.fed) == (0, 10)


def test_appending_own_live_view_snapshots_it():
    b = rh._SlidingPCM(16)
    b.append(ramp(0, 16))  # storage full: appending live forces a growth that replaces the storage
    b.append(b.live)
    np.testing.assert_array_equal(b.live, np.concatenate([ramp(0, 16), ramp(0, 16)]))
    assert b.aliased_samples_snapshotted == 16
    b.discard_before(8)
    expected = b.live[::-2].copy()
    b.append(b.live[::-2])  # a strided, reversed view of the storage
    np.testing.assert_array_equal(b.live[24:], expected)
    assert b.aliased_samples_snapshotted == 28
    b.append(ramp(100, 101))  # a separate array is not snapshotted
    assert b.aliased_samples_snapshotted == 28


def test_worked_compaction_and_growth():
    b = rh._SlidingPCM(100)
    b.append(ramp(0, 98))
    b.discard_before(60)
    assert (b.start, b.end, b.storage.size) == (60, 98, 100)
    b.append(ramp(98, 128))
    assert (b.start, b.end, b.moved_samples, b.storage.size) == (0, 68, 38, 100)
    np.testing.assert_array_equal(b.live, ramp(60, 128))

    g = rh._SlidingPCM(100)
    g.append(ramp(0, 98))
    g.discard_before(60)
    g.append(ramp(98, 168))
    assert (g.storage.size, g.allocations, g.moved_samples) == (200, 2, 38)
    np.testing.assert_array_equal(g.live, ramp(60, 168))


def test_exact_tail_is_used_without_compaction():
    b = rh._SlidingPCM(100)
    b.append(ramp(0, 70))
    b.discard_before(50)
    b.append(ramp(70, 100))  # exactly 30 free at the tail
    assert (b.moved_samples, b.start, b.end) == (0, 50, 100)
    b.append(ramp(100, 150))  # 50 retained + 50 new fill the storage exactly: compaction
    assert (b.moved_samples, b.allocations, b.start, b.end) == (50, 1, 0, 100)


def test_worked_shrink_and_discards():
    b = rh._SlidingPCM(100)
    b.append(ramp(0, 800))
    assert b.storage.size == 800
    b.discard_before(650)
    assert (b.storage.size, b.moved_samples, b.allocations, b.peak_capacity) == (300, 150, 2, 800)
    b.discard_before(10)  # below base: nothing dropped, no shrink (150 > 300 // 4)
    assert (b.base, b.storage.size) == (650, 300)
    b.discard_before(10**30)  # beyond fed: everything goes, base stops at fed
    assert (b.base, b.fed, b.live.size, b.storage.size) == (800, 800, 0, 100)
    b.discard_before(0)
    assert b.base == 800


def test_views_stay_valid_after_reallocation():
    b = rh._SlidingPCM(4)
    b.append(ramp(0, 4))
    old = b.live
    b.append(ramp(4, 100))  # replaces the storage
    np.testing.assert_array_equal(old, ramp(0, 4))  # the old storage is kept alive by the view


def test_offsets_hold_over_a_long_random_stream():
    rng = np.random.default_rng(3)
    b = rh._SlidingPCM(64)
    stream = np.arange(200000, dtype=np.float32)
    pos = 0
    for _ in range(600):
        k = int(rng.integers(0, 700))
        b.append(stream[pos:pos + k])
        pos += k
        b.discard_before(int(max(0, pos - rng.integers(0, 900))))
        assert b.fed - b.base == b.live.size == b.end - b.start
        np.testing.assert_array_equal(b.live, stream[b.base:b.fed])
        assert b.storage.size >= 64 and b.fed == b.counters()["input_samples_copied"]
