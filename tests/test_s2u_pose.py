"""Pose tracking and the pose function `posefold.pose_T`."""

import sys

import numpy as np
import pytest

from velmoria._s2u.host import Identity, Pack, compose, pose_track, rotvec_to_rotmat
from velmoria._s2u.posefold import pose_T


@pytest.fixture(scope="module")
def pack(s2u_pack):
    return Pack(s2u_pack)


@pytest.fixture(scope="module")
def identity(s2u_identity):
    return Identity(s2u_identity, None)


def test_pose_T_recovers_a_rigid_motion():
    rng = np.random.default_rng(0)
    src = rng.standard_normal((21, 3))
    Rs = rotvec_to_rotmat(rng.standard_normal((4, 3)) * 0.6)
    ts = rng.standard_normal((4, 3))
    xd = np.einsum("tcd,kd->tkc", Rs, src) + ts[:, None, :]
    M = pose_T(src.astype(np.float32)[None], xd)
    assert M.shape == (4, 4, 4) and M.dtype == np.float64
    np.testing.assert_allclose(M[:, :3, :3], Rs, atol=1e-6)
    np.testing.assert_allclose(M[:, :3, 3], ts, atol=1e-6)
    assert np.array_equal(M[:, 3], np.broadcast_to([0.0, 0.0, 0.0, 1.0], (4, 4)))
    # Applied to the source as column vectors, the matrix gives each frame's points.
    hom = np.concatenate([src, np.ones((21, 1))], axis=1)
    np.testing.assert_allclose(np.einsum("tij,kj->tki", M, hom)[..., :3], xd, atol=1e-6)


def test_pose_T_least_squares_and_no_reflection():
    rng = np.random.default_rng(1)
    src = rng.standard_normal((21, 3))
    mirrored = src * np.array([1.0, 1.0, -1.0])  # best fit by a reflection; pose_T keeps a rotation
    M = pose_T(src, mirrored[None])
    R = M[0, :3, :3]
    np.testing.assert_allclose(R @ R.T, np.eye(3), atol=1e-12)
    assert np.linalg.det(R) == pytest.approx(1.0)
    # Noisy points: no small rotation does better than the returned one.
    noisy = src @ rotvec_to_rotmat([0.1, 0.0, 0.2])[0].T + rng.standard_normal((21, 3)) * 0.05
    M = pose_T(src, noisy[None])[0]

    def cost(R, t):
        return ((src @ R.T + t - noisy) ** 2).sum()

    best = cost(M[:3, :3], M[:3, 3])
    for w in rng.standard_normal((20, 3)) * 0.01:
        R = rotvec_to_rotmat(w)[0] @ M[:3, :3]
        t = noisy.mean(0) - R @ src.mean(0)
        assert cost(R, t) >= best


def test_pose_T_refuses_mismatched_keypoints():
    with pytest.raises(ValueError, match="20 keypoints per frame against 21"):
        pose_T(np.zeros((21, 3)), np.zeros((2, 20, 3)))


def test_pose_track_uses_only_the_head_rotation(pack, identity, monkeypatch):
    import velmoria._s2u.posefold as pf

    seen = []
    monkeypatch.setattr(pf, "pose_T", lambda x_s, xd: seen.append((x_s, xd)) or "result")
    rng = np.random.default_rng(2)
    rows = rng.standard_normal((5, 69)).astype(np.float32)
    assert pose_track(pack, identity, rows) == "result"
    x_s, xd = seen[0]
    assert x_s is identity.src["x_s"]
    rig = np.zeros((5, 69))
    rig[:, 63:66] = rows[:, 63:66].astype(np.float64)
    assert xd.dtype == np.float32 and np.array_equal(xd, compose(pack, identity.src, rig))
    other = rows.copy()
    other[:, :63] = 9.0
    other[:, 66:] = -9.0
    pose_track(pack, identity, other)
    assert np.array_equal(seen[1][1], xd)
    # Zero rotations give the same keypoints in every frame; integer rows are accepted.
    pose_track(pack, identity, np.zeros((3, 66), np.int64))
    still = seen[2][1]
    assert (still == still[:1]).all()


def test_pose_track_end_to_end_and_its_import_errors(pack, identity, monkeypatch):
    rows = np.zeros((2, 69))
    rows[1, 64] = 0.3
    M = pose_track(pack, identity, rows)
    assert M.shape == (2, 4, 4)
    # The turned head's pose differs from the still one's by about the turn.
    rel = M[1, :3, :3] @ M[0, :3, :3].T
    angle = np.arccos(np.clip((np.trace(rel) - 1) / 2, -1, 1))
    assert 0.15 < angle < 0.45
    with pytest.raises(IndexError):
        pose_track(pack, identity, np.zeros((2, 60)))
    monkeypatch.setitem(sys.modules, "velmoria._s2u.posefold", None)
    with pytest.raises(ImportError):
        pose_track(pack, identity, rows)
    import types

    monkeypatch.setitem(sys.modules, "velmoria._s2u.posefold", types.ModuleType("velmoria._s2u.posefold"))
    with pytest.raises(ImportError, match="pose_T"):
        pose_track(pack, identity, rows)
