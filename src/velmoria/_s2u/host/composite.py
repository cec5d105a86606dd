"""Region compositing: a stored mouth or eye image pasted into a rendered frame.

The frame was rendered through a grid naming, for every output pixel, the point of the
512 x 512 source canvas it shows. A region of that canvas holds a stored image stretched
over it; wherever the compositing grid reaches the image, the image and its blend mask
are sampled there and the image is blended over the frame by the mask.
"""

import numpy as np

__all__ = ["S", "_composite", "_regions", "_paste"]

# Side of the source canvas, in pixels.
S = 512.0


def _composite(o, gm, roi, rgb, mask):
    """Blends the region image `rgb` over the frame `o`, in place; returns None.

    `o` float32 (C, H, W) channel first; `gm` float32 (H, W, 2) compositing grid of
    normalised canvas coordinates (u, v); `roi` the region (top, bottom, left, right) in
    pixel-edge units of the canvas, bottom and right exclusive; `rgb` float32 (C, h, w),
    stretched over the region; `mask` float32 (k, h, w), whose plane 0 holds the blend
    weights (0 keeps the frame, 1 takes the image; used without clamping).

    A grid element at canvas point (s, t) looks at image pixel-centre coordinates
    ix = (s - left) * w / (right - left) - 0.5 and iy alike; elements with -1 < ix < w
    and -1 < iy < h are within reach. Over their bounding rectangle the mask is sampled
    bilinearly with a zero border and the image with a replicated border, and every
    element becomes m * image + (1 - m) * frame. A grid that reaches nothing leaves the
    frame unchanged; on any failure the frame keeps all its values. A region of zero
    width or height raises ZeroDivisionError.
    """
    _paste(o, _regions(gm, [(roi, *np.shape(rgb)[-2:])])[0], rgb, mask)
    return None


def _regions(gm, specs):
    """Where a compositing grid reaches region images, in one pass over the grid.

    `specs` lists (roi, h, w): a region and the size of the image stretched over it. For
    each, None when the grid reaches nothing of it, else (ra, rb, ca, cb, X, Y): the
    bounding rectangle of the grid elements in reach (rows ra..rb-1, columns ca..cb-1)
    and the float32 image coordinates X, Y of its elements. A region depends on its image
    only through the image's size, so the two eyes of a frame share one.
    """
    from .. import _native

    g = np.ascontiguousarray(gm)
    axes = []
    for roi, h, w in specs:
        y0, y1, x0, x1 = (float(v) for v in roi)
        # Scale and shift of each axis, in double precision; the kernels round them to float32.
        axes.append((S / (x1 - x0), (S - 2 * x0) / (x1 - x0), w, S / (y1 - y0), (S - 2 * y0) / (y1 - y0), h))
    out = []
    for ax, rect in zip(axes, _native.region_reach(g, axes)):
        if rect is None:
            out.append(None)
            continue
        ra, rb, ca, cb = rect
        X, Y = _native.region_maps(g, *ax, ra, rb, ca, cb)
        out.append((ra, rb, ca, cb, X, Y))
    return out


def _paste(o, region, rgb, mask, wv=None):
    """Blends `rgb` over `o` by plane 0 of `mask` on a region found by `_regions`; nothing
    happens for None. The frame is written last, after both samplings.

    Returns `rgb` as sampled over the region (None for no region), which a later paste of
    the same image on the same region may pass as `wv` instead of sampling it again."""
    if region is None:
        return None
    import cv2

    from .. import _native

    ra, rb, ca, cb, X, Y = region
    m = cv2.remap(
        np.ascontiguousarray(mask[0]), X, Y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0
    )
    if wv is None:
        wv = cv2.remap(
            np.ascontiguousarray(np.transpose(rgb, (1, 2, 0))), X, Y, cv2.INTER_LINEAR,
            borderMode=cv2.BORDER_REPLICATE,
        ).reshape(rb - ra, cb - ca, -1)
    _native.region_blend(o, ra, ca, m, wv)
    return wv
