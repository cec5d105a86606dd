"""The s2u renderer's per-pixel steps written plainly in NumPy and OpenCV, in the float32 order of
operations the renderer keeps: the yardstick its C++ kernels are checked against bit for bit (tests)
and timed against (benchmarks).

- `identity_grid(n)`: the sampling grid that shows every canvas pixel in place.
- `np_pixels(g)`, `np_correct(s0, s1, s2, xs, ys)`, `np_warp(planes4, g512)`: the curvature-corrected
  warp (pixel coordinates, the correction around the three samples, the whole warp).
- `np_region(gm, roi, h, w)`: where a compositing grid reaches a region image of h x w;
  `np_composite(o, gm, roi, rgb, mask)`: one stored region image blended into a frame, in place.
- `np_warp_block(planes4, grid64)`: a block's warped images (N, 3, 512, 512) from its 64 x 64 grids;
  `np_composite_block(o, gm64, r, roi_m, roi_e, s, l_, r_, eyes)`: the mouth (and, with `eyes`, both
  eyes) composited into every frame of a block, in place.
- `np_bytes(o)`: float frames (N, 3, H, W) in [-1, 1] to 8-bit (N, H, W, 3).
"""

import cv2
import numpy as np

S = 512


def identity_grid(n=S):
    c = (2 * np.arange(n) + 1) / n - 1
    v, u = np.meshgrid(c, c, indexing="ij")
    return np.stack([u, v], axis=-1).astype(np.float32)


def np_pixels(g):
    xs = ((g[..., 0] + 1.0) * 512 - 1.0) * 0.5
    ys = ((g[..., 1] + 1.0) * 512 - 1.0) * 0.5
    return xs, ys


def np_correct(s0, s1, s2, xs, ys):
    sm = np.concatenate([s0, s1, s2], axis=2)
    fx = xs - np.floor(xs)
    fy = ys - np.floor(ys)
    ax = (fx * (1.0 - fx) * 0.5)[..., None]
    ay = (fy * (1.0 - fy) * 0.5)[..., None]
    p, dx, dy, dxy = sm[..., 0:3], sm[..., 3:6], sm[..., 6:9], sm[..., 9:12]
    out = p - ax * dx
    out = out - ay * dy
    out = out + (ax * ay) * dxy
    return out.transpose(2, 0, 1)


def np_warp(planes4, g512):
    xs, ys = np_pixels(g512)
    s = [cv2.remap(b, xs, ys, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE) for b in planes4]
    return np_correct(*s, xs, ys)


def np_region(gm, roi, h, w):
    """None when the grid `gm` reaches nothing of the region image, else ((ra, rb, ca, cb), X, Y):
    the bounding rectangle of the grid elements in reach and their image coordinates."""
    y0, y1, x0, x1 = roi
    ix = (((gm[..., 0] * np.float32(S / (x1 - x0)) + np.float32((S - 2 * x0) / (x1 - x0))) - 1.0) + 1.0) * w * 0.5 - 0.5
    iy = (((gm[..., 1] * np.float32(S / (y1 - y0)) + np.float32((S - 2 * y0) / (y1 - y0))) - 1.0) + 1.0) * h * 0.5 - 0.5
    inside = (ix > -1) & (ix < w) & (iy > -1) & (iy < h)
    rows, cols = inside.any(axis=1), inside.any(axis=0)
    if not rows.any():
        return None
    ra = int(rows.argmax())
    rb = len(rows) - int(rows[::-1].argmax())
    ca = int(cols.argmax())
    cb = len(cols) - int(cols[::-1].argmax())
    return (ra, rb, ca, cb), ix[ra:rb, ca:cb], iy[ra:rb, ca:cb]


def np_composite(o, gm, roi, rgb, mask):
    found = np_region(gm, roi, *rgb.shape[-2:])
    if found is None:
        return
    (ra, rb, ca, cb), ix, iy = found
    X = np.ascontiguousarray(ix, np.float32)
    Y = np.ascontiguousarray(iy, np.float32)
    m = cv2.remap(np.ascontiguousarray(mask[0]), X, Y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    wv = cv2.remap(np.ascontiguousarray(rgb.transpose(1, 2, 0)), X, Y, cv2.INTER_LINEAR,
                   borderMode=cv2.BORDER_REPLICATE).transpose(2, 0, 1)
    ob = o[:, ra:rb, ca:cb]
    ob[...] = m * wv + (1 - m) * ob


def np_warp_block(planes4, grid64):
    n = len(grid64)
    wrgb = np.empty((n, 3, S, S), np.float32)
    for b in range(n):
        wrgb[b] = np_warp(planes4, cv2.resize(grid64[b], (S, S), interpolation=cv2.INTER_LINEAR))
    return wrgb


def np_composite_block(o, gm64, r, roi_m, roi_e, s, l_, r_, eyes):
    """Frame b takes mouth image s[b] and, with `eyes`, eye levels l_[b] (left) and r_[b] (right)
    from the identity's region images `r`."""
    for b in range(len(s)):
        gm = cv2.resize(gm64[b], (S, S), interpolation=cv2.INTER_LINEAR)
        np_composite(o[b], gm, roi_m, r["b_rgb"][s[b]], r["b_mask"][s[b]])
        if eyes:
            np_composite(o[b], gm, roi_e, r["e_rgb"][l_[b]], r["e_mL"][l_[b]])
            np_composite(o[b], gm, roi_e, r["e_rgb"][r_[b]], r["e_mR"][r_[b]])


def np_bytes(o):
    v = np.clip(o, -1, 1)
    v = v + 1
    v = v * 127.5
    v = np.round(v)
    v = np.clip(v, 0, 255)
    return np.ascontiguousarray(v.astype(np.uint8).transpose(0, 2, 3, 1))
