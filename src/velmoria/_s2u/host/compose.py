"""Keypoint composition: motion rows become driving keypoints.

A block of motion rows turns into one set of 21 three-dimensional keypoints per frame:
the row's head rotation stands on the left of the identity's source rotation, the row's
facial deformation offsets (the columns the pack lists in `DRIVEN` and `EYE_DIMS`) add to
the identity's own deformation, and the pack's stitching network corrects the result.
Geometry runs in float64; the keypoints handed on are float32.
"""

import numpy as np

from .consts import ROT

__all__ = ["rotvec_to_rotmat", "compose", "_SMALL_ANGLE"]

# Below this angle (radians) Rodrigues' formula takes its second-order expansion.
_SMALL_ANGLE = 1e-8


def rotvec_to_rotmat(w):
    """Rotation matrices of rotation vectors (axis times angle in radians).

    `w` is read as float64 rows of three values; the result is float64 (N, 3, 3), one
    matrix per row, by Rodrigues' formula I + A*K + B*K@K with K the cross-product matrix
    of the unnormalised vector, A = sin(theta)/theta and B = (1 - cos(theta))/theta**2.
    Below an angle of 1e-8 the expansion I + K + K@K/2 is used instead.
    """
    w = np.asarray(w, dtype=np.float64).reshape(-1, 3)
    n = w.shape[0]
    theta = np.linalg.norm(w, axis=1).reshape(n, 1, 1)
    K = np.zeros((n, 3, 3), dtype=np.float64)
    wx, wy, wz = w[:, 0], w[:, 1], w[:, 2]
    K[:, 0, 1] = -wz
    K[:, 0, 2] = wy
    K[:, 1, 0] = wz
    K[:, 1, 2] = -wx
    K[:, 2, 0] = -wy
    K[:, 2, 1] = wx
    small = theta < _SMALL_ANGLE
    ths = np.where(small, 1.0, theta)
    A = np.where(small, 1.0, np.sin(ths) / ths)
    B = np.where(small, 0.5, (1.0 - np.cos(ths)) / ths**2)
    return np.eye(3) + A * K + B * (K @ K)


def compose(pk, src, m):
    """Driving keypoints, float32 (T, 21, 3), of a block of T motion rows.

    `pk` is the `Pack` (its `DRIVEN`, `EYE_DIMS` and stitching network are read), `src`
    the identity's source mapping ("kp_c", "R", "exp", "t", "scale", "x_s") and `m` the
    motion rows (T >= 1 rows of at least 66 columns). Per frame and keypoint:
    scale * (kp_c @ (Rot(row) @ R) + exp + row offsets) + (t[0], t[1], 0), then the
    stitching network's correction. No argument is changed.
    """
    m = np.asarray(m)
    T = m.shape[0]
    Rn = rotvec_to_rotmat(m[:, list(ROT)]) @ np.asarray(src["R"], dtype=np.float64)
    delta = np.repeat(np.asarray(src["exp"], dtype=np.float64).reshape(1, 63), T, axis=0)
    dims = np.concatenate([np.asarray(pk.DRIVEN), np.asarray(pk.EYE_DIMS)])
    # Gathered, added and written back in one step: a column listed twice counts once.
    delta[:, dims] = delta[:, dims] + m[:, dims]
    delta = delta.reshape(T, 21, 3)
    t = src["t"]
    tt = np.array([t[0], t[1], 0.0], dtype=np.float64)
    kp_c = np.asarray(src["kp_c"], dtype=np.float64)
    xd = src["scale"] * (np.einsum("kc,tcd->tkd", kp_c, Rn) + delta) + tt
    xs = np.repeat(src["x_s"][np.newaxis], T, axis=0)
    xd = pk.stitch(xs, xd)
    return np.array(xd, dtype=np.float32)
