"""Head pose of driving keypoints: the rigid motion that carries the source keypoints
onto each frame's keypoints."""

import numpy as np

__all__ = ["pose_T"]


def pose_T(x_s, xd):
    """Rigid transforms, float64 (T, 4, 4), that best map the source keypoints onto each
    frame's driving keypoints.

    `x_s` holds K source keypoints (any shape of K * 3 values, e.g. (1, K, 3)); `xd` holds
    T frames of K keypoints (T, K, 3). For frame t the result is the homogeneous matrix
    [[R, c], [0, 0, 0, 1]] with R a proper rotation (det +1) and c a translation that
    minimise sum_k |R @ x_s[k] + c - xd[t, k]|^2 (Kabsch's method: the rotation from the
    singular value decomposition of the centred keypoints' cross-covariance, a reflection
    turned into the nearest rotation; the translation carries the source centroid onto the
    frame's centroid). Applied to a column vector (x, y, z, 1) of the source it gives that
    point's place in the frame. Computed in float64; the arguments are not changed.

    Raises ValueError when the frames' keypoints do not match the source's in number.
    """
    a = np.asarray(x_s, dtype=np.float64).reshape(-1, 3)
    b = np.asarray(xd, dtype=np.float64)
    T = b.shape[0]
    b = b.reshape(T, -1, 3)
    if b.shape[1] != a.shape[0]:
        raise ValueError(f"pose_T: {b.shape[1]} keypoints per frame against {a.shape[0]} source keypoints")
    ca = a.mean(axis=0)
    cb = b.mean(axis=1)
    # Cross-covariance per frame: sum over keypoints of (source) (frame)^T.
    H = np.einsum("kc,tkd->tcd", a - ca, b - cb[:, None, :])
    U, _, Vt = np.linalg.svd(H)
    V = np.swapaxes(Vt, 1, 2)
    Ut = np.swapaxes(U, 1, 2)
    d = np.where(np.linalg.det(V @ Ut) < 0.0, -1.0, 1.0)
    D = np.zeros((T, 3, 3))
    D[:, 0, 0] = 1.0
    D[:, 1, 1] = 1.0
    D[:, 2, 2] = d
    R = V @ D @ Ut
    out = np.zeros((T, 4, 4))
    out[:, :3, :3] = R
    out[:, :3, 3] = cb - np.einsum("tcd,d->tc", R, ca)
    out[:, 3, 3] = 1.0
    return out
