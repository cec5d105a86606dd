"""Motion generation: the detail-motion sampler `DetS` and the head-motion token model `HeadL`.

Both work in steps of `C` = 4 frames: per step the caller hands them the audio features of
the step's four frames (float16 (C, 3, 768) from the block encoder) and gets four rows back.
`DetS.step` also returns the detail model's second output `h`, which the caller passes on to
`HeadL.step`.
"""

import math

import numpy as np

from .consts import C
from .splines import bweights

__all__ = ["DetS", "HeadL", "_FEAT_G", "_FEAT_D", "_cp_extend", "_head_f32"]

# Feature groups per frame and features per group of the encoder's output.
_FEAT_G = 3
_FEAT_D = 768


class DetS:
    """Detail-motion sampler over the pack's "det" graph (and "det_flow" when it has one).

    `DetS(pk, idv126, noise=None)`: `idv126` the identity vector, normalised with the pack's
    "det_id_mu"/"det_id_sd"; `noise` none (flow noise from `default_rng(0)`) or an iterable
    of recorded noise blocks of `flow_D` numbers, one per step. A recording, once handed in,
    is the only source: a used-up one raises `IndexError`.

    `step(feat4)` -> (rows, h): `feat4` (C, 3, 768) features of the next C frames. The detail
    model sees the last `W_TOK` feature blocks beside the model's own normalised outputs of
    the steps before them, right-aligned; it fills the `det_dims` columns, the flow model the
    `flow_dims` columns, and the rows come back de-normalised (x * det_sd + det_mu), float32
    widened to the type of those arrays. A `feat4` of another shape raises `ValueError`
    before anything changes.
    """

    def __init__(self, pk, idv126, noise=None):
        self.pk = pk
        a = pk.a
        self.mu = a["det_mu"]
        self.sd = a["det_sd"]
        id_mu = a["det_id_mu"]
        id_sd = a["det_id_sd"]
        self.idt = ((np.asarray(idv126) - id_mu) / id_sd).astype(np.float32)[np.newaxis]
        self.feats = []
        self.hist = []
        self.rec = None if noise is None else list(noise)
        self.rng = np.random.default_rng(0)
        self._ring = np.zeros((1, 2 * pk.W_TOK * C, _FEAT_G, _FEAT_D), dtype=np.float32)
        self._nfeat = 0

    def _x0(self):
        """The next flow-noise block, float32 (1, flow_D)."""
        n = self.pk.flow_D
        if self.rec is not None:
            if not self.rec:
                raise IndexError("DetS: the recorded flow noise is used up")
            return np.asarray(self.rec.pop(0), dtype=np.float32).reshape(1, n)
        return self.rng.standard_normal((1, n)).astype(np.float32)

    def step(self, feat4):
        pk = self.pk
        W = pk.W_TOK
        F = pk.F
        f = np.asarray(feat4, dtype=np.float32)
        if f.shape != (C, _FEAT_G, _FEAT_D):
            raise ValueError(
                f"DetS.step: feat4 must have shape {(C, _FEAT_G, _FEAT_D)}, not {f.shape}"
            )
        feats = self.feats
        feats.append(f[np.newaxis])
        if len(feats) > W:
            del feats[0]
        K = len(feats)
        pad = W - K

        # The window is a contiguous slice of a ring that holds every block twice, W blocks
        # apart: the W slots after the newest block's first copy are the last W blocks,
        # oldest first, with never-written (zero) slots in front while fewer are held.
        ring = self._ring
        s = self._nfeat % W
        ring[:, s * C : (s + 1) * C] = f
        ring[:, (s + W) * C : (s + W + 1) * C] = f
        self._nfeat += 1
        feat = ring[:, (s + 1) * C : (s + 1 + W) * C]
        hist = np.zeros((1, W, C * F), dtype=np.float32)
        valid = np.zeros((1, W), dtype=bool)
        hs = self.hist[-K:] if len(self.hist) >= K else self.hist
        if hs:
            p0 = W - len(hs)
            hist[0, p0:] = hs
            valid[0, p0:] = True
        tokv = np.zeros((1, W), dtype=bool)
        tokv[0, pad:] = True

        xo, h = pk.s_det.run(
            None, {"feat": feat, "hist": hist, "valid": valid, "tokv": tokv, "idv": self.idt}
        )
        x = np.zeros((C, F), dtype=np.float32)
        x[:, pk.det_dims] = xo[0]
        if pk.s_dflow is not None:
            blk = self._x0()
            fo = pk.s_dflow.run(None, {"h": h, "x0": blk})[0]
            fo = np.asarray(fo).reshape(-1, len(pk.flow_dims))
            x[:, pk.flow_dims] = fo[:C]
        self.hist.append(x.reshape(-1))
        if len(self.hist) > W:
            del self.hist[0]
        return x * self.sd + self.mu, h


class HeadL:
    """Head-motion token model over the pack's "head_ctx" and "head_draw" graphs.

    `HeadL(pk, idv129, noise, cap_tokens=1024, keep_tokens=64)`: `idv129` the identity vector
    (its values 126..128 are the identity's pose), `noise` a noise source (`NumpyNoise`,
    `RecNoise` or any object with `code(pr)`, `u()`, `x0(n)`). The control points of the
    slow and the fast spline are kept in buffers of `cap_tokens` tokens; when they fill, the
    oldest tokens are dropped so that `keep_tokens` remain. `keep_tokens` must lie in
    0 <= keep < cap, otherwise `ValueError`.

    `step(feat4, h)` -> float64 (C, 3): the head-motion rows of the frames of token `k`.
    Per step the context model runs, a code is drawn on every `Lc`-th token (when `ncode`
    is not 0), then one uniform and one block of `nx0` normals, and the draw model's deltas
    extend both splines. Compaction changes no result: every position is relative to `kb`.
    """

    def __init__(self, pk, idv129, noise, cap_tokens=1024, keep_tokens=64):
        self.pk = pk
        self.noise = noise
        hc = pk.h
        self.p = int(hc["p"])
        self.nk = int(hc["nk"])
        self.S = int(hc["S"])
        self.D = int(hc["D"])
        self.pf = int(hc["pf"])
        self.nkf = int(hc["nkf"])
        self.ncode = int(hc["ncode"])
        self.Lc = int(hc["Lc"])
        a = pk.a
        v = np.asarray(idv129, dtype=np.float64)[np.newaxis]
        self.idt = (
            (v.astype(np.float32) - np.asarray(a["h2l_id_mu"], dtype=np.float32))
            / np.asarray(a["h2l_id_sd"], dtype=np.float32)
        ).astype(np.float32)
        self.pose_deg = v[:, 126:129].astype(np.float32)
        self.l_mu = _head_f32(a["h2l_l_mu"])
        self.l_sd = _head_f32(a["h2l_l_sd"])
        cap = int(cap_tokens)
        keep = int(keep_tokens)
        if not 0 <= keep < cap:
            raise ValueError(
                f"HeadL: keep_tokens must lie in 0 <= keep < cap_tokens, "
                f"not keep={keep} with cap={cap}"
            )
        self.cap = cap
        self.keep = keep
        self.cps = np.zeros((1, self.p + self.nk * cap + self.S, 3), dtype=np.float32)
        self.cpf = np.zeros((1, self.pf + self.nkf * cap + self.S, 3), dtype=np.float32)
        eps = float(hc["eps"])
        if not eps > 0:
            raise ValueError(f"HeadL: head eps must be positive, not {eps!r}")
        self.lprev = np.float32(math.log(eps))
        self.hid = np.zeros(tuple(int(n) for n in hc["hid_shape"]), dtype=np.float32)
        self.code = 0
        self.k = 0
        self.kb = 0
        self.nx0 = 1 + 3 * self.nkf + 3 * self.nk
        self._wplan = {}

    def step(self, feat4, h):
        if self.k - self.kb >= self.cap - 1:
            self._compact()
        nk, nkf, S, p, pf, k, kb = self.nk, self.nkf, self.S, self.p, self.pf, self.k, self.kb
        last = S + nk * (k - kb) + p - 1
        lastf = S + nkf * (k - kb) + pf - 1
        f = np.asarray(feat4, dtype=np.float32).reshape(1, 1, C, _FEAT_G, _FEAT_D)
        hh = np.asarray(h, dtype=np.float32).reshape(1, 1, -1)
        g, hid, pr = self.pk.s_hctx.run(
            None,
            {
                "f": f,
                "hh": hh,
                "shist": self.cps[:, last - S + 1 : last + 1].reshape(1, 1, S, 3),
                "fhist": self.cpf[:, lastf - S + 1 : lastf + 1].reshape(1, 1, S, 3),
                "lprev": np.full((1, 1), self.lprev, dtype=np.float32),
                "tok": np.full((1, 1), k, dtype=np.int64),
                "idt": self.idt,
                "hid": self.hid,
                "pose_deg": self.pose_deg,
                "k0": np.array([1.0 if k == 0 else 0.0], dtype=np.float32),
            },
        )
        self.hid = hid
        if self.ncode != 0 and k % self.Lc == 0:
            self.code = self.noise.code(pr)
        u = self.noise.u()
        x0 = self.noise.x0(self.nx0)
        lpn = np.array([(self.lprev - self.l_mu) / self.l_sd], dtype=np.float32)
        dfa, dsl, lk = self.pk.s_hdraw.run(
            None,
            {
                "g": g,
                "code": np.array([self.code], dtype=np.int64),
                "u": u,
                "x0": x0,
                "lpn": lpn,
            },
        )
        _cp_extend(self.cps, last, dsl, nk)
        _cp_extend(self.cpf, lastf, dfa, nkf)
        self.lprev = np.float32(np.asarray(lk).reshape(-1)[0])
        rows = self._rows(self.cps, nk, self.D, p) + self._rows(self.cpf, nkf, C // nkf, pf)
        self.k = k + 1
        return rows

    def _rows(self, buf, n, D, p):
        """Spline rows (float64 (C, 3)) of the current token's frames from buffer `buf`.

        Row r is the sum over i = 0 .. p, in that order, of bweights((t mod D) / D, p)[r, i]
        times the point at S + j[r] + i, with t = C*k + r and j = t // D - n*kb.
        """
        k0 = C * self.k
        # Weights and knot offsets depend only on where the token's first frame falls within
        # its knot interval; they are worked out once per phase.
        key = (D, p, k0 % D)
        plan = self._wplan.get(key)
        if plan is None:
            t = k0 + np.arange(C)
            j = t // D
            wb = bweights((t % D) / D, p)
            plan = (
                np.ascontiguousarray(wb.T)[:, :, np.newaxis],
                (j - j[0]) + np.arange(p + 1)[:, np.newaxis],
            )
            self._wplan[key] = plan
        wb, jj = plan
        pts = buf[0, self.S + k0 // D - n * self.kb + jj].astype(np.float64)
        # (p + 1, C, 3): reducing the outermost axis adds the p + 1 terms one after another.
        return np.add.reduce(wb * pts, axis=0)

    def _compact(self):
        """Drop the oldest tokens from both buffers so that `keep` tokens remain."""
        drop = self.k - self.kb - self.keep
        if drop <= 0:
            return
        held = self.k - self.kb
        for buf, n, deg in ((self.cps, self.nk, self.p), (self.cpf, self.nkf, self.pf)):
            off = n * drop
            last = self.S + n * held + deg - 1
            seg = buf[:, off : last + 1].copy()
            buf[:, : last + 1 - off] = seg
            buf[:, last + 1 - off :] = 0
        self.kb += drop


def _cp_extend(buf, last, delta, n):
    # New control points are cumulative: each is the point before it plus one delta.
    cur = buf[:, last].copy()
    for i in range(n):
        cur = cur + delta[:, i]
        buf[:, last + 1 + i] = cur


def _head_f32(x):
    return np.float32(np.asarray(x).reshape(()))
