"""Warp planes (`cone`) and the curvature-corrected warp through a sampling grid."""

import numpy as np
import pytest

from velmoria._s2u.host import cone
from velmoria._s2u.host.warp import _warp
from tools.s2u_numpy import identity_grid, np_warp


def np_cone(P):
    """Second differences written with explicit neighbours (edge pixel as missing neighbour)."""
    N, C, H, W = P.shape
    out = np.empty((N, 4 * C, H, W), P.dtype)
    left = np.concatenate([P[..., :1], P[..., :-1]], axis=3)
    right = np.concatenate([P[..., 1:], P[..., -1:]], axis=3)
    up = np.concatenate([P[:, :, :1], P[:, :, :-1]], axis=2)
    down = np.concatenate([P[:, :, 1:], P[:, :, -1:]], axis=2)
    d2x = left - 2.0 * P + right
    d2y = up - 2.0 * P + down
    yl = np.concatenate([d2y[..., :1], d2y[..., :-1]], axis=3)
    yr = np.concatenate([d2y[..., 1:], d2y[..., -1:]], axis=3)
    d2xy = yl - 2.0 * d2y + yr
    for b, plane in enumerate((P, d2x, d2y, d2xy)):
        out[:, b * C : (b + 1) * C] = plane
    return out


def test_cone_matches_explicit_neighbours_per_image_and_channel():
    rng = np.random.default_rng(0)
    P = rng.standard_normal((2, 3, 9, 14)).astype(np.float32)
    Q = cone(P)
    assert Q.shape == (2, 12, 9, 14) and Q.dtype == np.float32 and Q.flags.c_contiguous
    assert np.array_equal(Q, np_cone(P))
    # Each image and channel stands alone: channel b*C + k is plane kind b of channel k.
    one = cone(P[1:, 2:3])
    for b in range(4):
        assert np.array_equal(Q[1, b * 3 + 2], one[0, b])


def test_cone_edge_cases():
    const = np.full((1, 3, 6, 7), 0.25, np.float32)
    assert not cone(const)[:, 3:].any()
    ramp = np.tile(np.arange(8, dtype=np.float32) * 0.5, (1, 1, 4, 1))
    d2x = cone(ramp)[0, 1]
    assert (d2x[:, 1:-1] == 0).all() and (d2x[:, 0] == 0.5).all() and (d2x[:, -1] == -0.5).all()
    rng = np.random.default_rng(1)
    assert not cone(rng.random((1, 2, 5, 1), dtype=np.float32))[:, 2:4].any()  # width 1: d2x = 0
    tall = cone(rng.random((1, 2, 1, 5), dtype=np.float32))
    assert not tall[:, 4:].any()  # height 1: d2y = d2xy = 0
    assert cone(rng.random((1, 3, 64, 64))).dtype == np.float32
    with pytest.raises(ValueError):
        cone(np.zeros((3, 8, 8), np.float32))


@pytest.fixture(scope="module")
def planes4():
    rng = np.random.default_rng(4)
    yy, xx = np.mgrid[0:512, 0:512]
    img = np.stack([np.sin(xx / 9.0) * np.cos(yy / 13.0), (xx + yy) / 1024.0, rng.random((512, 512))])
    stack = cone(img[None].astype(np.float32))[0].transpose(1, 2, 0)
    return [np.ascontiguousarray(stack[:, :, k : k + 4]) for k in (0, 4, 8)]


def test_warp_matches_numpy_bit_for_bit(planes4):
    rng = np.random.default_rng(7)
    g = identity_grid() + (rng.standard_normal((512, 512, 2)) * 0.02).astype(np.float32)
    g[:20, :20] = (rng.random((20, 20, 2)) * 3 - 1.5).astype(np.float32)  # beyond the canvas too
    out = _warp(planes4, g)
    assert out.shape == (3, 512, 512) and out.dtype == np.float32
    assert np.array_equal(out.view(np.uint32), np.ascontiguousarray(np_warp(planes4, g)).view(np.uint32))


def test_identity_grid_reproduces_the_image(planes4):
    out = _warp(planes4, identity_grid())
    img = planes4[0][..., :3].transpose(2, 0, 1)
    np.testing.assert_allclose(out, img, atol=1e-5)


def test_halfway_between_columns_subtracts_an_eighth_of_d2x(planes4):
    g = identity_grid()
    i, j = 200, 300
    g[i, j, 0] = (2 * j + 2) / 512 - 1  # between columns j and j + 1, on row i's centre
    out = _warp(planes4, g)
    d2x = np.stack([planes4[0][i, :, 3], planes4[1][i, :, 0], planes4[1][i, :, 1]])
    img = planes4[0][i, :, :3].T
    bil = (img[:, j] + img[:, j + 1]) / 2
    exp = bil - 0.125 * (d2x[:, j] + d2x[:, j + 1]) / 2
    np.testing.assert_allclose(out[:, i, j], exp, atol=1e-5)


def test_far_outside_samples_the_replicated_border(planes4):
    g = np.full((512, 512, 2), 5.0, np.float32)  # far right and below: the corner pixel
    out = _warp(planes4, g)
    corner = np.concatenate([b[-1, -1] for b in planes4])
    # Fraction of xs = ((5 + 1) * 512 - 1) * 0.5 is 0.5: ax = ay = 0.125.
    exp = corner[0:3] - 0.125 * corner[3:6] - 0.125 * corner[6:9] + 0.125 * 0.125 * corner[9:12]
    np.testing.assert_allclose(out[:, 0, 0], exp, atol=1e-6)
    assert (out == out[:, :1, :1]).all()


def test_warp_refuses_a_float64_grid(planes4):
    with pytest.raises(TypeError, match="float32"):
        _warp(planes4, identity_grid().astype(np.float64))
