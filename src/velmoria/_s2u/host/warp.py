"""Warp planes of the avatar's source image.

Once per identity, `cone` stacks behind the source image three second-difference
images (along the width, along the height, and the width difference of the height
difference). The frame renderer samples all twelve planes through a frame's grid
and subtracts the error that bilinear interpolation makes on a curved signal.
"""

import numpy as np

__all__ = ["cone"]


def cone(P):
    """Image and second-difference planes of a batch of images.

    `P` is a four-axis array (N, C, H, W). The result is a new C-contiguous float32
    array (N, 4*C, H, W) whose axis 1 holds four blocks of C channels: the image,
    its second difference along the columns, along the rows, and the column second
    difference of the row second difference. Borders repeat their edge pixel, so
    the difference at a border uses the border pixel as its missing neighbour.
    The differences are formed in the element type of `P`, left to right.
    """
    q = np.pad(P, ((0, 0), (0, 0), (1, 1), (1, 1)), mode="edge")
    c = q[:, :, 1:-1, 1:-1]
    d2x = q[:, :, 1:-1, :-2] - 2.0 * c + q[:, :, 1:-1, 2:]
    d2y_full = q[:, :, :-2, :] - 2.0 * q[:, :, 1:-1, :] + q[:, :, 2:, :]
    d2y = d2y_full[:, :, :, 1:-1]
    d2xy = d2y_full[:, :, :, :-2] - 2.0 * d2y + d2y_full[:, :, :, 2:]
    return np.ascontiguousarray(np.concatenate([c, d2x, d2y, d2xy], axis=1), dtype=np.float32)
