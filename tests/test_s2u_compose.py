"""Keypoint composition: rotation vectors, composition of motion rows, stitching."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

from velmoria._s2u.host import ROT, Pack, compose, rotvec_to_rotmat


def cross(w):
    x, y, z = w
    return np.array([[0.0, -z, y], [z, 0.0, -x], [-y, x, 0.0]])


@pytest.mark.parametrize(
    "w",
    [(0.0, 0.0, 0.0), (3e-9, -4e-9, 0.0), (1e-8, 0.0, 0.0), (0.3, -0.2, 0.5), (0.0, 0.0, math.pi / 2)],
)
def test_rotvec_to_rotmat_follows_rodrigues(w):
    K = cross(w)
    th = math.sqrt(sum(v * v for v in w))
    if th < 1e-8:
        exp = np.eye(3) + K + 0.5 * (K @ K)
    else:
        exp = np.eye(3) + (math.sin(th) / th) * K + ((1 - math.cos(th)) / th**2) * (K @ K)
    R = rotvec_to_rotmat(np.array(w))
    assert R.shape == (1, 3, 3) and R.dtype == np.float64
    np.testing.assert_allclose(R[0], exp, rtol=0, atol=1e-15)


def test_rotvec_exact_cases():
    assert np.array_equal(rotvec_to_rotmat([0.0, 0.0, 0.0])[0], np.eye(3))
    np.testing.assert_allclose(
        rotvec_to_rotmat([0.0, 0.0, math.pi / 2])[0], [[0, -1, 0], [1, 0, 0], [0, 0, 1]], atol=1e-15
    )
    # A batch given flat, read as rows of three; every result is a proper rotation.
    rng = np.random.default_rng(0)
    R = rotvec_to_rotmat(rng.standard_normal(12))
    assert R.shape == (4, 3, 3)
    np.testing.assert_allclose(R @ R.transpose(0, 2, 1), np.broadcast_to(np.eye(3), (4, 3, 3)), atol=1e-14)
    np.testing.assert_allclose(np.linalg.det(R), 1.0, atol=1e-14)


class StitchSpy:
    """A pack with a two-layer stitching network that records what it is given."""

    def __init__(self, driven, eye_dims, seed=0):
        rng = np.random.default_rng(seed)
        self.DRIVEN = np.array(driven, np.int64)
        self.EYE_DIMS = np.array(eye_dims, np.int64)
        self.stw = [
            (rng.standard_normal((8, 126)).astype(np.float32) * 0.1, rng.standard_normal(8).astype(np.float32)),
            (rng.standard_normal((66, 8)).astype(np.float32) * 0.1, rng.standard_normal(66).astype(np.float32)),
        ]
        self.calls = []

    def stitch(self, xs, xd):
        self.calls.append((xs.copy(), xd.copy(), xd))
        return Pack.stitch(self, xs, xd)


def source(seed=1):
    rng = np.random.default_rng(seed)
    return {
        "kp_c": rng.standard_normal((21, 3)),
        "R": rotvec_to_rotmat([0.1, 0.2, -0.3])[0],
        "exp": rng.standard_normal(63) * 0.1,
        "t": np.array([0.25, -0.5, 9.0]),
        "scale": 1.7,
        "x_s": rng.standard_normal((1, 21, 3)).astype(np.float32),
    }


def np_compose(pk, src, m):
    """Composition written out frame by frame and keypoint by keypoint."""
    T = len(m)
    out = np.empty((T, 21, 3))
    dims = set(pk.DRIVEN.tolist()) | set(pk.EYE_DIMS.tolist())
    for t in range(T):
        R = rotvec_to_rotmat(m[t, 63:66])[0] @ src["R"]
        delta = np.array(src["exp"], np.float64).reshape(63).copy()
        for j in dims:
            delta[j] += m[t, j]
        delta = delta.reshape(21, 3)
        tt = (src["t"][0], src["t"][1], 0.0)
        for k in range(21):
            for d in range(3):
                acc = sum(src["kp_c"][k, c] * R[c, d] for c in range(3))
                out[t, k, d] = src["scale"] * (acc + delta[k, d]) + tt[d]
    return out


def test_compose_matches_a_plain_formulation_and_stitches_once():
    pk = StitchSpy(driven=[0, 5, 7, 40], eye_dims=[33, 34, 40])  # 40 listed twice
    src = source()
    rng = np.random.default_rng(2)
    m = (rng.standard_normal((5, 69)) * 0.2).astype(np.float32)
    xd = compose(pk, src, m)
    assert xd.dtype == np.float32 and xd.shape == (5, 21, 3)
    (xs, before, passed), = pk.calls
    assert before.dtype == np.float64
    np.testing.assert_allclose(before, np_compose(pk, src, m.astype(np.float64)), rtol=0, atol=1e-12)
    assert np.array_equal(passed, before)  # stitching leaves its argument alone
    assert xs.dtype == np.float32 and xs.shape[0] == 5  # one copy of the source keypoints per frame
    assert np.array_equal(xs.reshape(5, -1), np.repeat(src["x_s"].reshape(1, -1), 5, axis=0))
    # Stitch independently: float32 net over [x_s, xd], offsets per keypoint, then (dx, dy).
    x = np.concatenate([xs.reshape(5, -1), before.reshape(5, -1)], axis=1).astype(np.float32)
    h = np.maximum(x @ pk.stw[0][0].T + pk.stw[0][1], 0)
    y = h @ pk.stw[1][0].T + pk.stw[1][1]
    exp = before.astype(np.float32) + y[:, :63].reshape(5, 21, 3)
    exp[:, :, :2] += y[:, None, 63:65]
    assert np.array_equal(xd, exp)


def test_compose_reads_only_listed_columns_and_the_rotation():
    pk = StitchSpy(driven=[1, 2], eye_dims=[2, 50])
    src = source()
    m = np.zeros((3, 69))
    m[:, ROT] = [[0.0, 0.1, 0.0], [0.2, 0.0, 0.0], [0.0, 0.0, -0.3]]
    base = compose(pk, src, m)
    other = m.copy()
    other[:, 0] = 5.0  # not listed
    other[:, 66:] = 7.0  # beyond the rotation
    assert np.array_equal(compose(pk, src, other), base)
    listed = m.copy()
    listed[:, 2] = 0.5  # in both lists: added once
    changed = compose(pk, src, listed)
    np.testing.assert_allclose(pk.calls[-1][1], np_compose(pk, src, listed), atol=1e-12)
    assert not np.array_equal(changed, base)
    # The third translation entry has no effect.
    src2 = dict(src, t=np.array([0.25, -0.5, -100.0]))
    assert np.array_equal(compose(pk, src2, m), base)


def test_zero_rows_give_the_identity_keypoints():
    pk = StitchSpy(driven=list(range(63)), eye_dims=[])
    src = source()
    compose(pk, src, np.zeros((2, 69), np.float32))
    before = pk.calls[-1][1]
    exp = src["scale"] * (src["kp_c"] @ src["R"] + src["exp"].reshape(21, 3)) + np.array([0.25, -0.5, 0.0])
    np.testing.assert_allclose(before, np.broadcast_to(exp, (2, 21, 3)), atol=1e-12)


def test_compose_with_the_generated_pack(s2u_pack, s2u_identity):
    from velmoria._s2u.host import Identity

    pk = Pack(s2u_pack)
    idn = Identity(s2u_identity, None)
    m = np.zeros((4, 69), np.float32)
    m[:, 64] = np.linspace(0.0, 0.2, 4)
    m[:, pk.DRIVEN[:3]] = 0.01
    xd = compose(pk, idn.src, m)
    assert xd.shape == (4, 21, 3) and xd.dtype == np.float32 and np.isfinite(xd).all()
    spy = SimpleNamespace(DRIVEN=pk.DRIVEN, EYE_DIMS=pk.EYE_DIMS, stitch=lambda xs, x: x)
    np.testing.assert_allclose(compose(spy, idn.src, m), np_compose(pk, idn.src, m.astype(np.float64)), atol=1e-6)


def test_compose_refuses_malformed_input():
    pk = StitchSpy(driven=[70], eye_dims=[])
    with pytest.raises(IndexError):
        compose(pk, source(), np.zeros((2, 69)))
    with pytest.raises(IndexError):
        compose(StitchSpy([0], []), source(), np.zeros((2, 60)))
    with pytest.raises(KeyError):
        compose(StitchSpy([0], []), {k: v for k, v in source().items() if k != "R"}, np.zeros((2, 69)))
