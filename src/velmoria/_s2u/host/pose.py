"""Pose tracking: the head pose of motion rows, through the package's pose function.

Each row keeps only its head rotation; composed over the identity's own keypoints, the
rotated keypoints go with the identity's source keypoints to `velmoria._s2u.posefold.pose_T`,
whose result is returned as it stands.
"""

import numpy as np

from .compose import compose
from .consts import ROT

__all__ = ["pose_track", "_RIG_WIDTH"]

# Width of the rig rows handed to composition: the motion row's width.
_RIG_WIDTH = 69


def pose_track(pk, idn, rows_m):
    """`pose_T(idn.src["x_s"], xd)` for the driving keypoints `xd` that `compose` gives for
    rows holding only the head rotation (columns 63-65, as float64) of `rows_m` (T >= 1 rows
    of at least 66 columns, any numeric type). `posefold` is imported on each call; its
    import errors reach the caller."""
    from ..posefold import pose_T

    rows = np.asarray(rows_m)
    T = rows.shape[0]
    rig = np.zeros((T, _RIG_WIDTH), dtype=np.float64)
    for c in ROT:
        rig[:, c] = rows[:, c].astype(np.float64)
    xd = compose(pk, idn.src, rig)
    return pose_T(idn.src["x_s"], xd)
