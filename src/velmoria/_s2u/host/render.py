"""The frame renderer: driving keypoints, base frames and eye levels become RGB frames.

One `Renderer` serves one pair of pack and identity. Per block, `inputs` assembles the
feed and `run` renders it: the motion model turns keypoints into warp grids and maps, the
identity's source image is warped once per frame (curvature-corrected), the lite model
turns the warped images and maps into frames, the base frame's mouth (and, in a block with
an open or closing eye, both eyes) is composited in, and values in [-1, 1] become bytes.
Both models run once per block with the whole block as their batch.
"""

import numpy as np

from .composite import _paste, _regions
from .consts import ROWS_L, ROWS_R
from .pack import _graph_session
from .warp import _warp, _warp_into, _WarpScratch

__all__ = ["Renderer", "_FRAME", "_BASE_TABLES", "_EYE_TABLES", "_levels"]

# Rendered frames are _FRAME x _FRAME pixels.
_FRAME = 512
# Identity tables addressed by a frame's base frame, and by its eye levels.
_BASE_TABLES = ("b_x", "b_f32", "b_rgb", "b_mask")
_EYE_TABLES = ("e_x", "e_rgb", "e_mL", "e_mR")


class Renderer:
    """Frame renderer over a `Pack` `pk` and an `Identity` `idn`; both sessions run with
    `threads` intra-op threads.

    Fields (fixed once built): `s_mot` and `s_lite`, the motion and lite sessions; `idn`;
    `planes4`, the identity's first warp-plane stack as three C-contiguous (512, 512, 4)
    float32 blocks; `fixed`, the motion inputs every block shares ("f32" = table "g_f32",
    "x_s" = table "x_s_t"); `f128`, the shared lite input (table "g_f128"); `roi_m` and
    `roi_e`, the mouth and eye regions as tuples of four floats (top, bottom, left, right).
    An identity whose source image is not 3 x 512 x 512 is refused with a ValueError. A
    graph file that is not a regular file, or that does not load, fails construction with
    its error, which carries the graph's name ("motion" or "lite") as `graph`.
    """

    def __init__(self, pk, idn, threads=1):
        self.s_mot = _graph_session("motion", pk.motion_path, threads)
        self.s_lite = _graph_session("lite", pk.lite_path, threads)
        self.idn = idn
        # The warp addresses a 512 x 512 canvas of three colours: another source image would
        # render garbage without a word.
        if tuple(idn.planes.shape[1:]) != (12, _FRAME, _FRAME):
            raise ValueError(
                f"the identity's source image must be 3 x {_FRAME} x {_FRAME}, not "
                f"{' x '.join(str(v) for v in idn.r['g_src'].shape[1:])}"
            )
        p = np.ascontiguousarray(idn.planes[0].transpose(1, 2, 0))
        self.planes4 = [np.ascontiguousarray(p[:, :, k : k + 4]) for k in (0, 4, 8)]
        r = idn.r
        self.fixed = {"f32": r["g_f32"], "x_s": r["x_s_t"]}
        self.f128 = r["g_f128"]
        self.roi_m = tuple(float(v) for v in idn.roi_m)
        self.roi_e = tuple(float(v) for v in idn.roi_e)

    def inputs(self, xd, sel, sL, sR):
        """The feed of a block of n frames: driving keypoints `xd` (n, 21, 3), and per frame
        its base frame `sel` and its left and right eye levels `sL`, `sR` (integer indices).

        Returns {"x_d", "xk", "sel", "sL", "sR", "eyes"}: "xk" holds the base frames' keypoints,
        with the eye rows (11, 13 left; 15, 16 right) taken from the eye table on frames where
        either level is above 0, the left rows from the left level and the right rows from
        the right level; "eyes" is true when any frame has such a level. Indices outside
        their tables raise IndexError, indices that are not integers too; the arguments are
        not changed.
        """
        r = self.idn.r
        s = np.asarray(sel)
        l_ = np.asarray(sL)
        r_ = np.asarray(sR)
        _levels("sel", s, r, _BASE_TABLES)
        _levels("sL", l_, r, _EYE_TABLES)
        _levels("sR", r_, r, _EYE_TABLES)
        n = len(s)
        xk = r["b_x"][s].reshape(n, 21, 3)
        xe = r["e_x"][l_].reshape(n, 21, 3)
        xr = r["e_x"][r_].reshape(n, 21, 3)
        for row in ROWS_R:
            xe[:, row] = xr[:, row]
        act = (l_ > 0) | (r_ > 0)
        for row in ROWS_L + ROWS_R:
            xk[act, row] = xe[act, row]
        return {
            "x_d": np.ascontiguousarray(xd, dtype=np.float32),
            "xk": xk,
            "sel": s,
            "sL": l_,
            "sR": r_,
            "eyes": bool(act.any()),
        }

    def _warp_cone(self, g512, out=None, scratch=None):
        """The source image warped through the float32 grid `g512` (512, 512, 2), with the
        bilinear curvature error removed: float32 (3, 512, 512). `run` passes its block slot
        as `out` and working arrays it reuses as `scratch`."""
        import cv2  # noqa: F401  (OpenCV is loaded by the warp's first run)

        if out is None:
            return _warp(self.planes4, g512)
        return _warp_into(self.planes4, g512, out, scratch or _WarpScratch(*np.shape(g512)[:2]))

    def run(self, feeds):
        """Renders a feed of `inputs`: uint8 (n, 512, 512, 3) RGB frames. The feed is not
        changed and may be rendered again."""
        import cv2  # noqa: F401

        from .. import _native

        s, l_, r_ = feeds["sel"], feeds["sL"], feeds["sR"]
        r = self.idn.r
        _levels("sel", s, r, _BASE_TABLES)
        _levels("sL", l_, r, _EYE_TABLES)
        _levels("sR", r_, r, _EYE_TABLES)
        mfeed = dict(self.fixed)
        mfeed["x_d"] = feeds["x_d"]
        mfeed["bf32"] = r["b_f32"][s]
        mfeed["xk"] = feeds["xk"]
        grid64, occ, z, y0, gm64 = self.s_mot.run(None, mfeed)
        wrgb = self._warp_block(grid64)
        lite = {"wrgb": wrgb, "grid64": grid64, "occ": occ, "y0": y0, "z": z, "f128": self.f128}
        o = self.s_lite.run(None, lite)[0]
        if not (o.flags.writeable and o.flags.c_contiguous):
            o = np.array(o, order="C")
        self._composite_block(o, gm64, s, l_, r_, feeds["eyes"])
        return _native.frames_to_bytes(o)

    def _warp_block(self, grid64):
        """`wrgb` of a block: every frame's grid resized to 512 x 512 (bilinear) and passed
        to `_warp_cone`; float32 (n, 3, 512, 512)."""
        import cv2

        n = len(grid64)
        wrgb = np.empty((n, 3, _FRAME, _FRAME), dtype=np.float32)
        g = np.empty((_FRAME, _FRAME, 2), dtype=np.float32)
        scratch = _WarpScratch(_FRAME, _FRAME)
        for b in range(n):
            g = cv2.resize(grid64[b], (_FRAME, _FRAME), dst=g, interpolation=cv2.INTER_LINEAR)
            self._warp_cone(g, wrgb[b], scratch)
        return wrgb

    def _composite_block(self, o, gm64, s, l_, r_, eyes):
        """Composites, frame by frame and in place into `o` (n, 3, 512, 512), the mouth of
        the frame's base frame and, when `eyes`, the left then the right eye image of the
        frame's levels, each placed through the frame's region grid (resized to 512 x 512)."""
        import cv2

        r = self.idn.r
        b_rgb, b_mask = r["b_rgb"], r["b_mask"]
        e_rgb, e_mL, e_mR = r["e_rgb"], r["e_mL"], r["e_mR"]
        mh, mw = b_rgb.shape[-2:]
        eh, ew = e_rgb.shape[-2:]
        mouth = (self.roi_m, mh, mw)
        specs = [mouth, (self.roi_e, eh, ew)] if eyes else [mouth]
        gm = np.empty((_FRAME, _FRAME, 2), dtype=np.float32)
        for b in range(len(s)):
            gm = cv2.resize(gm64[b], (_FRAME, _FRAME), dst=gm, interpolation=cv2.INTER_LINEAR)
            # Both eyes lie in one region and their images share one size: one reach for both.
            regs = _regions(gm, specs)
            ob = o[b]
            k = s[b]
            _paste(ob, regs[0], b_rgb[k], b_mask[k])
            if eyes:
                kl, kr = l_[b], r_[b]
                wl = _paste(ob, regs[1], e_rgb[kl], e_mL[kl])
                # Eyes at one level show one image: it is sampled once for both.
                _paste(ob, regs[1], e_rgb[kr], e_mR[kr], wl if kr == kl else None)


def _levels(name, a, r, tables):
    """Refuses index array `a` (named `name`) unless it is one-dimensional, of an integer
    type, and every index addresses an entry of each of `tables` of the identity's table
    mapping `r`: NumPy would wrap a negative index silently."""
    if a.ndim != 1:
        raise ValueError(f"{name} must be a one-dimensional sequence of indices")
    if a.dtype.kind not in "iu":
        raise IndexError(f"{name} must hold integer indices, not {a.dtype}")
    if a.size == 0:
        return
    count = min(len(r[t]) for t in tables)
    lo, hi = int(a.min()), int(a.max())
    if lo < 0 or hi >= count:
        bad = lo if lo < 0 else hi
        raise IndexError(f"{name} index {bad} is outside its table of {count} entries")
