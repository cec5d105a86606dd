"""Warp planes of the avatar's source image and the curvature-corrected warp.

Once per identity, `cone` stacks behind the source image three second-difference
images (along the width, along the height, and the width difference of the height
difference). For every frame the renderer samples all twelve planes through the frame's
grid with bilinear interpolation and subtracts the error that bilinear interpolation
makes on a curved signal, estimated from the sampled differences (`_warp`).
"""

import numpy as np

__all__ = ["cone", "_warp", "_warp_into", "_WarpScratch"]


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


class _WarpScratch:
    """Working arrays of one warp at a grid size, reused across the frames of a block:
    the two coordinate maps and the three sampled four-channel blocks."""

    __slots__ = ("xs", "ys", "sm")

    def __init__(self, H, W):
        self.xs = np.empty((H, W), dtype=np.float32)
        self.ys = np.empty((H, W), dtype=np.float32)
        self.sm = [np.empty((H, W, 4), dtype=np.float32) for _ in range(3)]


def _warp(planes4, g512):
    """Curvature-corrected warp of the planes through a grid: float32 (3, H, W).

    `planes4` are the three C-contiguous float32 (512, 512, 4) blocks of the twelve
    planes (image, d2x, d2y, d2xy in that channel order), `g512` a float32 (H, W, 2)
    grid of normalised source coordinates (u, v). Samples outside the canvas take the
    nearest border pixel of every plane.
    """
    H, W = np.shape(g512)[:2]
    out = np.empty((3, H, W), dtype=np.float32)
    _warp_into(planes4, g512, out, _WarpScratch(H, W))
    return out


def _warp_into(planes4, g512, out, scratch):
    """`_warp` into `out` (float32 (3, H, W), C-contiguous) with the working arrays of
    `scratch` (a `_WarpScratch` of the grid's size).

    The pixel-centre coordinates xs = ((u + 1) * 512 - 1) * 0.5 (ys from v alike) drive
    three bilinear remaps with a replicated border; then, with ax = f * (1 - f) * 0.5 of
    the fraction f of xs (ay of ys), out = p - ax * dx, out -= ay * dy, out += (ax * ay) *
    dxy, all in float32.
    """
    import cv2

    from .. import _native

    g = np.ascontiguousarray(g512)
    _native.grid_to_pixels(g, scratch.xs, scratch.ys)
    for block, dst in zip(planes4, scratch.sm):
        cv2.remap(block, scratch.xs, scratch.ys, cv2.INTER_LINEAR, dst=dst, borderMode=cv2.BORDER_REPLICATE)
    s0, s1, s2 = scratch.sm
    _native.warp_correct(s0, s1, s2, scratch.xs, scratch.ys, out)
    return out
