"""Region compositing: stored region images blended into a frame through a grid."""

import cv2
import numpy as np
import pytest

from velmoria._s2u.host import _composite
from tools.s2u_numpy import identity_grid, np_composite


def warped_grid(seed):
    rng = np.random.default_rng(seed)
    coarse = identity_grid(64) + (rng.standard_normal((64, 64, 2)) * 0.03).astype(np.float32)
    return cv2.resize(coarse, (512, 512), interpolation=cv2.INTER_LINEAR)


@pytest.mark.parametrize(
    "roi,h,w",
    [
        ((300.0, 400.0, 180.0, 330.0), 50, 75),  # mouth-like, image half the region's size
        ((100.5, 160.25, 120.75, 390.5), 30, 135),  # fractional bounds
        ((-40.0, 60.0, 470.0, 600.0), 20, 26),  # partly off the canvas
    ],
)
def test_composite_matches_numpy_bit_for_bit(roi, h, w):
    rng = np.random.default_rng(int(roi[0]) & 0xFF)
    gm = warped_grid(3)
    o = rng.uniform(-1, 1, (3, 512, 512)).astype(np.float32)
    rgb = rng.uniform(-1, 1, (3, h, w)).astype(np.float32)
    mask = rng.uniform(0, 1, (2, h, w)).astype(np.float32)
    exp = o.copy()
    np_composite(exp, gm, roi, rgb, mask)
    assert _composite(o, gm, roi, rgb, mask) is None
    assert np.array_equal(o.view(np.uint32), exp.view(np.uint32))
    assert not np.array_equal(o, rng.uniform(-1, 1, (3, 512, 512)).astype(np.float32))


def test_grid_that_misses_the_region_leaves_the_frame():
    o = np.random.default_rng(0).random((3, 512, 512), dtype=np.float32)
    keep = o.copy()
    gm = np.full((512, 512, 2), -0.95, np.float32)
    assert _composite(o, gm, (300.0, 400.0, 300.0, 400.0), np.ones((3, 10, 10), np.float32),
                      np.ones((1, 10, 10), np.float32)) is None
    assert np.array_equal(o, keep)


def test_whole_canvas_with_the_identity_grid_blends_pixel_by_pixel():
    rng = np.random.default_rng(1)
    o = rng.uniform(-1, 1, (3, 512, 512)).astype(np.float32)
    rgb = rng.uniform(-1, 1, (3, 512, 512)).astype(np.float32)
    m = rng.uniform(0, 1, (1, 512, 512)).astype(np.float32)
    exp = m[0] * rgb + (1 - m[0]) * o
    _composite(o, identity_grid(), (0.0, 512.0, 0.0, 512.0), rgb, m)
    np.testing.assert_allclose(o, exp, atol=2e-6)


def test_mask_of_one_replaces_and_falls_off_within_one_image_pixel():
    # A 100-column region with a 50-column image: one image column per two canvas columns.
    o = np.zeros((3, 512, 512), np.float32)
    rgb = np.ones((3, 50, 50), np.float32)
    _composite(o, identity_grid(), (200.0, 300.0, 200.0, 300.0), rgb, np.ones((1, 50, 50), np.float32))
    row = o[0, 250]
    # Inside: 1. The weight falls linearly beyond the centres of the border pixels (image
    # columns 0 and 49, at canvas 201 and 299): 0.75 and 0.25 a half and one and a half
    # canvas columns out, 0.5 on the region's edge between them, 0 one image pixel out.
    assert (row[201:299] == 1).all()
    np.testing.assert_allclose(row[[199, 200, 299, 300]], [0.25, 0.75, 0.75, 0.25], atol=1e-6)
    assert (row[:199] == 0).all() and (row[301:] == 0).all()
    zero = np.random.default_rng(2).random((3, 512, 512), dtype=np.float32)
    keep = zero.copy()
    _composite(zero, identity_grid(), (200.0, 300.0, 200.0, 300.0), rgb, np.zeros((1, 50, 50), np.float32))
    assert np.array_equal(zero, keep)


def test_left_and_right_eye_blend_in_turn():
    rng = np.random.default_rng(5)
    gm = warped_grid(6)
    roi = (180.0, 240.0, 150.0, 370.0)
    o = rng.uniform(-1, 1, (3, 512, 512)).astype(np.float32)
    rgb = rng.uniform(-1, 1, (3, 24, 88)).astype(np.float32)
    mL = np.zeros((1, 24, 88), np.float32)
    mL[:, :, :44] = 1
    mR = np.zeros((1, 24, 88), np.float32)
    mR[:, :, 44:] = 0.7
    exp = o.copy()
    np_composite(exp, gm, roi, rgb, mL)
    np_composite(exp, gm, roi, rgb, mR)
    _composite(o, gm, roi, rgb, mL)
    _composite(o, gm, roi, rgb, mR)
    assert np.array_equal(o, exp)


def test_failures_leave_the_frame_unchanged():
    o = np.random.default_rng(3).random((3, 512, 512), dtype=np.float32)
    keep = o.copy()
    rgb = np.ones((3, 10, 10), np.float32)
    with pytest.raises(ZeroDivisionError):
        _composite(o, identity_grid(), (10.0, 10.0, 0.0, 50.0), rgb, np.ones((1, 10, 10), np.float32))
    with pytest.raises(Exception):
        _composite(o, identity_grid(), (0.0, 50.0, 0.0, 50.0), rgb, np.ones((1, 10, 10)))  # float64 mask
    with pytest.raises(TypeError):
        _composite(o, identity_grid().astype(np.float64), (0.0, 50.0, 0.0, 50.0), rgb,
                   np.ones((1, 10, 10), np.float32))
    assert np.array_equal(o, keep)
