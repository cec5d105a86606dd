"""C++ kernels of the s2u renderer, bit for bit against small NumPy formulations."""

import numpy as np
import pytest

from velmoria._s2u import _native as N
from tools.s2u_numpy import np_bytes, np_correct, np_pixels, np_region


@pytest.fixture(autouse=True, params=["vector", "scalar"])
def kernel_path(request):
    """Every test runs on the vector paths (where the CPU has them) and on the scalar ones."""
    before = N._use_vectors(request.param == "vector")
    yield request.param
    N._use_vectors(before)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


# Shapes that leave a tail after the vector loops (W not a multiple of 8 or 16) and one whole.
SHAPES = [(1, 1), (3, 13), (7, 29), (16, 64)]


@pytest.mark.parametrize("H,W", SHAPES)
def test_grid_to_pixels_matches_numpy(H, W):
    rng = np.random.default_rng(H * 100 + W)
    g = (rng.standard_normal((H, W, 2)) * 1.5).astype(np.float32)
    g[0, 0] = (-1.0, 1.0)
    xs = np.empty((H, W), np.float32)
    ys = np.empty((H, W), np.float32)
    N.grid_to_pixels(g, xs, ys)
    ex, ey = np_pixels(g)
    assert np.array_equal(bits(xs), bits(ex)) and np.array_equal(bits(ys), bits(ey))


@pytest.mark.parametrize("H,W", SHAPES)
def test_warp_correct_matches_numpy(H, W):
    rng = np.random.default_rng(H * 7 + W)
    s = [rng.standard_normal((H, W, 4)).astype(np.float32) for _ in range(3)]
    xs = (rng.standard_normal((H, W)) * 300).astype(np.float32)
    ys = (rng.standard_normal((H, W)) * 300).astype(np.float32)
    # Integral, negative-fraction, signed-zero and huge coordinates.
    xs.flat[: min(6, xs.size)] = np.array([0.0, -0.0, -3.25, 5.0, 1e9, -1e9], np.float32)[: min(6, xs.size)]
    ys.flat[-1] = -0.5
    out = np.full((3, H, W), np.nan, np.float32)
    N.warp_correct(*s, xs, ys, out)
    assert np.array_equal(bits(out), bits(np_correct(*s, xs, ys)))


def test_warp_correct_writes_only_its_rows():
    rng = np.random.default_rng(3)
    H, B, W, r0 = 10, 4, 21, 5
    s = [rng.standard_normal((B, W, 4)).astype(np.float32) for _ in range(3)]
    xs = (rng.random((B, W)) * 20).astype(np.float32)
    ys = (rng.random((B, W)) * 20).astype(np.float32)
    out = np.zeros((3, H, W), np.float32)
    N.warp_correct(*s, xs, ys, out, r0)
    assert np.array_equal(out[:, r0 : r0 + B], np_correct(*s, xs, ys))
    assert not out[:, :r0].any() and not out[:, r0 + B :].any()
    with pytest.raises(ValueError, match="rows outside out"):
        N.warp_correct(*s, xs, ys, out, 7)


@pytest.mark.parametrize("n,H,W", [(1, 1, 1), (2, 5, 13), (1, 16, 48)])
def test_frames_to_bytes_matches_numpy(n, H, W):
    rng = np.random.default_rng(n + H + W)
    o = (rng.standard_normal((n, 3, H, W)) * 0.8).astype(np.float32)
    got = N.frames_to_bytes(o)
    assert got.dtype == np.uint8 and got.shape == (n, H, W, 3) and got.flags.c_contiguous
    assert np.array_equal(got, np_bytes(o))


def test_frames_to_bytes_edges_and_nan():
    # -1 and below give 0, 1 and above 255, 0 gives 128 (127.5 rounds to even); a value that
    # lands on 254.5 rounds to 254, its neighbours to 254 and 255; NaN becomes 0.
    half_hi = np.float32(0.996078372001648)
    up = np.float32(0.99608)
    vals = np.array(
        [-1.0, -7.0, -np.inf, 1.0, 3.0, np.inf, 0.0, -0.0, half_hi, up, np.nan, -np.nan, 0.5],
        np.float32,
    )
    assert (vals[8] + np.float32(1)) * np.float32(127.5) == np.float32(254.5)
    assert (vals[9] + np.float32(1)) * np.float32(127.5) > np.float32(254.5)
    o = np.repeat(vals[None, None, None, :], 3, axis=1)
    got = N.frames_to_bytes(o)[0, 0, :, 0]
    assert got.tolist() == [0, 0, 0, 255, 255, 255, 128, 128, 254, 255, 0, 0, 191]
    # The vector path (16 values at a time) agrees with the scalar tail on every value.
    wide = np.tile(o, (1, 1, 1, 5))
    assert np.array_equal(N.frames_to_bytes(wide)[0, 0, :, 0], np.tile(got, 5))
    ok = ~np.isnan(vals)
    assert np.array_equal(got[ok], np_bytes(o[..., ok])[0, 0, :, 0])


def region_args(roi, h, w):
    y0, y1, x0, x1 = roi
    return (512.0 / (x1 - x0), (512.0 - 2 * x0) / (x1 - x0), w, 512.0 / (y1 - y0), (512.0 - 2 * y0) / (y1 - y0), h)


@pytest.mark.parametrize(
    "roi,h,w",
    [((100.5, 180.25, 200.0, 333.75), 40, 67), ((0.0, 512.0, 0.0, 512.0), 512, 512), ((-30.0, 20.0, 490.0, 560.0), 9, 11)],
)
def test_region_reach_and_maps_match_numpy(roi, h, w):
    rng = np.random.default_rng(5)
    H, W = 61, 83
    gm = (rng.random((H, W, 2)) * 2.4 - 1.2).astype(np.float32)
    gm[3, 4] = np.nan
    exp = np_region(gm, roi, h, w)
    args = region_args(roi, h, w)
    rect, = N.region_reach(gm, [args])
    if exp is None:
        assert rect is None
        return
    assert rect == exp[0]
    X, Y = N.region_maps(gm, *args, *rect)
    assert X.dtype == np.float32 and X.flags.c_contiguous
    assert np.array_equal(bits(X), bits(exp[1])) and np.array_equal(bits(Y), bits(exp[2]))


def test_region_reach_of_several_regions_in_one_pass():
    rng = np.random.default_rng(8)
    gm = (rng.random((40, 70, 2)) * 2 - 1).astype(np.float32)
    specs = [((0.0, 50.0, 0.0, 50.0), 10, 10), ((200.0, 300.0, 100.0, 400.0), 30, 77),
             ((-60.0, -10.0, 0.0, 512.0), 5, 5), ((10.5, 500.0, 3.0, 509.25), 13, 200)]
    got = N.region_reach(gm, [region_args(*sp) for sp in specs])
    assert got[2] is None  # above the canvas: nothing in reach
    for sp, rect in zip(specs, got):
        exp = np_region(gm, *sp)
        assert rect == (None if exp is None else exp[0])
    assert N.region_reach(np.full((9, 17, 2), 0.9, np.float32), [region_args((0.0, 50.0, 0.0, 50.0), 10, 10)]) == [None]
    with pytest.raises(ValueError, match="between 1 and 4 regions"):
        N.region_reach(gm, [])


def test_region_blend_matches_numpy_on_a_view():
    rng = np.random.default_rng(9)
    frames = rng.standard_normal((2, 3, 20, 37)).astype(np.float32)
    o = frames[1]  # a view into a larger block, as the renderer passes it
    keep = frames[0].copy()
    ra, ca, rows, cols = 4, 6, 9, 27
    m = rng.random((rows, cols)).astype(np.float32) * 1.4 - 0.2  # weights used without clamping
    wv = rng.standard_normal((rows, cols, 3)).astype(np.float32)
    exp = o.copy()
    ob = exp[:, ra : ra + rows, ca : ca + cols]
    ob[...] = m * wv.transpose(2, 0, 1) + (1 - m) * ob
    N.region_blend(o, ra, ca, m, wv)
    assert np.array_equal(bits(o), bits(exp))
    assert np.array_equal(frames[0], keep)
    # A frame with non-unit column stride takes the general path with the same bits.
    before = rng.standard_normal((3, 20, 37)).astype(np.float32)
    strided = np.ascontiguousarray(before.transpose(0, 2, 1)).transpose(0, 2, 1)
    exp2 = before.copy()
    ob2 = exp2[:, ra : ra + rows, ca : ca + cols]
    ob2[...] = m * wv.transpose(2, 0, 1) + (1 - m) * ob2
    N.region_blend(strided, ra, ca, m, wv)
    assert np.array_equal(bits(strided), bits(exp2))


@pytest.mark.parametrize(
    "call,exc,msg",
    [
        (lambda: N.grid_to_pixels(np.zeros((4, 4, 2)), np.zeros((4, 4), np.float32), np.zeros((4, 4), np.float32)),
         TypeError, "grid must be a float32 array"),
        (lambda: N.grid_to_pixels(np.zeros((4, 4, 3), np.float32), np.zeros((4, 4), np.float32),
                                  np.zeros((4, 4), np.float32)), ValueError, "grid has extent 3 on axis 2"),
        (lambda: N.frames_to_bytes(np.zeros((1, 3, 4, 4), np.float32)[..., ::2]), ValueError, "C-contiguous"),
        (lambda: N.region_blend(np.zeros((3, 4, 4)), 0, 0, np.zeros((2, 2), np.float32),
                                np.zeros((2, 2, 3), np.float32)), TypeError, "o must be a float32 array"),
        (lambda: N.region_blend(np.zeros((3, 4, 4), np.float32), 3, 0, np.zeros((2, 2), np.float32),
                                np.zeros((2, 2, 3), np.float32)), ValueError, "rectangle outside the frame"),
    ],
)
def test_kernels_refuse_bad_arrays(call, exc, msg):
    with pytest.raises(exc, match=msg):
        call()


def test_region_blend_refuses_read_only_frame():
    o = np.zeros((3, 4, 4), np.float32)
    o.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        N.region_blend(o, 0, 0, np.zeros((2, 2), np.float32), np.zeros((2, 2, 3), np.float32))
