"""Eyes and blinks: the eye-key map, the eye-openness generators and the level calibration.

- `EyeMap` turns the blink curve (0 at rest, 1 at the identity's reference closure) into a
  continuous key per eye, over a monotone envelope of the identity's measured closures.
- `E3COpen` is the eye-openness generator of one stream. `add(rows, fp, fe)` takes a block of
  motion rows with its per-frame hazard features; `pop(EYE4)` places spontaneous blinks from
  the fitted hazard, fills the twelve eye columns of every row taken in since the last `pop`
  (head rotation times `B`, AR(2) noise times `V`, and the eye path at each eye's key) and
  chooses an eye-image level per eye and frame, with hysteresis.
- `XCal` holds an identity's pairing of left-eye levels with right-eye levels, and
  `E3XBOpen` is the generator that drives both eyes by that pairing with one shared level.

Every random draw comes from the generator's own `default_rng` stream (PCG64), in a fixed order,
so a seed gives the same blinks on every machine. A `pop` that fails leaves the generator as it
was before the call, so the caller may retry it or carry on.
"""

from __future__ import annotations

import math

import numpy as np

from .consts import ROT, TBINS
from .retrieval import _hold_nearest

__all__ = [
    "_N_TIME",
    "_CURVE_ROOM",
    "_TRIM_BATCH",
    "_KNOT_RISE",
    "_KEEP_RISE",
    "tau_feat",
    "path_delta",
    "EyeMap",
    "XCal",
    "E3COpen",
    "E3XBOpen",
    "_TBINS",
    "_XCAL_MSG",
]

# Width of the hazard's time code: 13 bins before the first blink, 13 after it.
_N_TIME = 2 * (len(TBINS) - 1)
# Frames of spare room the blink curve is grown by.
_CURVE_ROOM = 4096
# Prefix-sum rows are dropped only in batches of more than this many.
_TRIM_BATCH = 2048
# Smallest rise of the closure envelope that makes a level a knot of the eye-key map.
_KNOT_RISE = 0.001
# Smallest rise of a level pair's mean level index that keeps it in the calibration's inversion.
_KEEP_RISE = 1e-9

_TBINS = np.asarray(TBINS, dtype=np.int64)
_XCAL_MSG = "xcal_m must hold {} finite floats"


def tau_feat(tau, started):
    """One-hot float32 time code (26) of `tau` frames since the last blink.

    The 1.0 sits at bin k = (edges of `TBINS` <= tau) - 1, in the second block of 13 once a blink
    has happened (`started`).
    """
    k = int(np.searchsorted(_TBINS, tau, side="right")) - 1
    v = np.zeros(_N_TIME, dtype=np.float32)
    v[k + (_N_TIME // 2 if started else 0)] = 1.0
    return v


def path_delta(p, d, c, u):
    """Eye-parameter deltas of the eye path at keys `p`: float64 (len(p), columns of `d`).

    Keys at or below 0 continue the first segment through the origin, keys at or beyond the
    last knot continue with slope `u`, keys in between interpolate linearly between the knots
    around them (the first knot at or above the key, `searchsorted` side "left"). A key that is
    not a number gives a row of NaN.
    """
    p = np.atleast_1d(np.asarray(p, dtype=np.float64))
    d = np.asarray(d, dtype=np.float64)
    c = np.asarray(c, dtype=np.float64)
    u = np.asarray(u, dtype=np.float64)
    out = np.zeros((p.shape[0], d.shape[1]), dtype=np.float64)
    low = p <= 0
    high = ~low & (p >= c[-1])
    mid = ~low & ~high
    if low.any():
        m = c[1]
        if 1e-9 > m:
            m = 1e-9
        out[low] = (p[low] / m)[:, None] * d[1]
    if high.any():
        out[high] = d[-1] + (p[high] - c[-1])[:, None] * u
    if mid.any():
        q = p[mid]
        # NaN keys land past the last knot; keeping j inside the table gives them NaN rows.
        j = np.clip(np.searchsorted(c, q, side="left"), 1, c.shape[0] - 1)
        s = c[j] - c[j - 1]
        s = np.where(1e-12 > s, 1e-12, s)
        w = (q - c[j - 1]) / s
        out[mid] = d[j - 1] + w[:, None] * (d[j] - d[j - 1])
    return out


class EyeMap:
    """Blink-curve values to eye keys for one identity.

    `EyeMap(e_img, P, a_ref=0.73)`: `e_img` (N, >= 2) the measured closure of the left (column 0)
    and right (column 1) eye in each eye-image level, `P` (N) the key position of each level.
    Per eye, the running maximum of the closures over the levels is the envelope; a level whose
    envelope rises by more than 0.001 over the level before it is a knot (level 0 always is).
    `rest[s]` is the rest closure, `A[s]` the reference closure (the largest closure, at most
    `a_ref`).

    `key(f)`: float64 (T, 2) keys for the blink-curve values `f` (clamped below at 0): the target
    closure rest + f * (A - rest), interpolated over the knots (holding the end keys); an eye with
    a single knot gives 0.0.
    """

    def __init__(self, e_img, P, a_ref=0.73):
        e = np.asarray(e_img, dtype=np.float64)
        self.P = np.asarray(P, dtype=np.float64)
        self.knots = []
        self.rest = []
        self.A = []
        envs = []
        for s in (0, 1):
            env = np.maximum.accumulate(e[:, s])
            knot = np.empty(env.shape[0], dtype=bool)
            knot[0] = True
            knot[1:] = (env[1:] - env[:-1]) > _KNOT_RISE
            self.knots.append((env[knot], self.P[knot]))
            envs.append(env)
        for env in envs:
            self.rest.append(float(env[0]))
        for env in envs:
            top = float(env[-1])
            self.A.append(top if top < a_ref else float(a_ref))

    def key(self, f):
        f = np.maximum(np.asarray(f, dtype=np.float64), 0.0)
        if f.ndim != 1:
            raise ValueError("EyeMap.key: the blink curve must be one-dimensional")
        out = np.zeros((f.shape[0], 2), dtype=np.float64)
        for s in (0, 1):
            xs, ks = self.knots[s]
            if xs.shape[0] > 1:
                y = self.rest[s] + f * (self.A[s] - self.rest[s])
                out[:, s] = np.interp(y, xs, ks)
        return out


class XCal:
    """An identity's eye-level calibration: for each left-eye level, its right-eye partner.

    `XCal(m, P)`: `m` the E - 1 partner level indices of levels 1 .. E - 1, `P` the E ascending
    key positions. `a` = 0 .. E - 1, `b` = (0, m...), `s` = (a + b) / 2 the mean level index of
    each pair. `lev` maps keys to level indices and `par` level indices to keys (linear between
    levels, held at the ends); `keys(kfl)` turns the two eyes' keys into the calibrated pair with
    the same mean level index.

    Refuses (`ValueError`) an `m` that is not E - 1 finite floats ("xcal_m must hold ..."), a `P`
    that does not ascend strictly, and a calibration whose retained pair means (those that rise
    above the pair before them) do not ascend, since the inversion of `keys` needs both.
    """

    def __init__(self, m, P):
        P = np.asarray(P, dtype=np.float64)
        E = len(P)
        m = np.asarray(m, dtype=np.float64)
        if m.shape != (E - 1,) or not np.all(np.isfinite(m)):
            raise ValueError(_XCAL_MSG.format(E - 1))
        if not np.all(P[1:] > P[:-1]):
            raise ValueError(f"P must hold {E} ascending key positions")
        self.P = P
        self.E = E
        self.a = np.arange(E, dtype=np.float64)
        self.b = np.concatenate([np.zeros(1), m])
        self.s = (self.a + self.b) / 2
        ks = self.s[self._kept()]
        if not np.all(ks[1:] > ks[:-1]):
            raise ValueError(_XCAL_MSG.format(E - 1) + " whose retained level means ascend")

    def lev(self, p):
        return np.interp(np.asarray(p, dtype=np.float64), self.P, self.a)

    def par(self, lv):
        return np.interp(np.asarray(lv, dtype=np.float64), self.a, self.P)

    def keys(self, kfl):
        kfl = np.asarray(kfl, dtype=np.float64)
        s_star = (self.lev(kfl[:, 0]) + self.lev(kfl[:, 1])) / 2
        keep = self._kept()
        a = np.interp(s_star, self.s[keep], self.a[keep])
        b = np.interp(a, self.a, self.b)
        return np.stack([self.par(a), self.par(b)], axis=1)

    def _kept(self):
        """Mask of the pairs whose mean level index rises above the pair just before them."""
        keep = np.empty(self.E, dtype=bool)
        keep[:1] = True
        keep[1:] = (self.s[1:] - self.s[:-1]) > _KEEP_RISE
        return keep


class E3COpen:
    """Eye-openness and blink generator of one stream.

    `E3COpen(g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64)`: `g` the pack's
    `E3Params`, `emap` the identity's `EyeMap`, `P` the level key positions, `d`/`c` the eye
    path's deltas and knots, `seed` an integer (taken modulo 2**32), `shift` the identity's
    offset of the hazard's logit, `noise` an `AR2Noise` of its own, `ehyst` the hysteresis factor
    of the level choice, `keep_onsets` how many onset frames `on` keeps.

    `add(rows, fp, fe)`: a block of T motion rows (T x 69) with T rows of hazard features `fp`
    (T x K) and `fe` (T). Non-finite feature values count as 0. The block is checked before any
    state changes: a malformed block raises `ValueError` and leaves the generator as it was.

    `pop(EYE4)`: decides the blink onsets of the new frames, then returns (out, sL, sR) for
    every frame taken in since the last `pop` (None when there is none): float32 motion rows
    with their `EYE4` columns filled, and the chosen left and right eye-image levels (int64).
    When `pop` fails, nothing of the generator has changed (its draws, blink curve, onsets,
    pending rows and level choice are as before the call); only the noise source may have
    generated rows ahead, which changes none of its values.
    """

    def __init__(self, g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64):
        self.g = g
        self.emap = emap
        self.P = np.asarray(P, dtype=np.float64)
        self.d = d
        self.c = c
        self.shift = shift
        self.ehyst = ehyst
        self.noise = noise
        self.rng = np.random.default_rng(int(seed) % 4294967296)
        rest = 0.5 * (emap.rest[0] + emap.rest[1])
        nn = np.argsort(np.abs(g.pre - rest))[: g.k]
        fl = g.flut[nn]
        self.pool_f = nn[fl].astype(np.int64)
        self.pool_s = nn[~fl].astype(np.int64)
        self.NX = g.lib.shape[1]
        self.B = np.asarray(g.res["B"])
        self.V = np.asarray(g.res["V"])
        self.aw = g.aw
        self.amin = min(a for a, _ in self.aw)
        self.f = np.zeros(_CURVE_ROOM + self.NX, dtype=np.float64)
        self.fb = 0
        self.on = []
        self.n_on = 0
        self.last = None
        self.th = 0
        self.keep_onsets = keep_onsets
        self.cs_last = None
        self.cs = None
        self.cb = 0
        self.pend = np.zeros((0, 69), dtype=np.float32)
        self.n = 0
        self.done = 0
        self.prev = None

    # -- row intake ---------------------------------------------------------------------------

    def add(self, rows, fp, fe):
        fp = np.asarray(fp, dtype=np.float64)
        fe = np.asarray(fe, dtype=np.float64)
        if fp.ndim == 1:
            fp = fp[:, None]
        if fp.ndim != 2 or fe.ndim != 1 or fp.shape[0] != fe.shape[0]:
            raise ValueError(
                "E3COpen.add: fp must be T x K and fe T values for the same T frames, "
                f"not {fp.shape} and {fe.shape}"
            )
        blk = np.concatenate([fp, fe[:, None]], axis=1)
        # A feature that is not a finite number would poison every running total after it,
        # and with them every later window mean: it counts as 0.
        blk[~np.isfinite(blk)] = 0.0
        T = blk.shape[0]
        rows = np.asarray(rows, dtype=np.float32)
        if rows.size == 0 and rows.ndim == 1:
            rows = rows.reshape(0, 69)
        if rows.ndim != 2 or rows.shape != (T, 69):
            raise ValueError(
                f"E3COpen.add: rows must be {T} x 69 motion rows, not {rows.shape}"
            )
        if self.cs_last is None:
            cs_last = np.zeros((1, blk.shape[1]), dtype=np.float64)
            cs = cs_last.copy()
        else:
            cs_last, cs = self.cs_last, self.cs
            if blk.shape[1] != cs_last.shape[1]:
                raise ValueError(
                    f"E3COpen.add: fp must have {cs_last.shape[1] - 1} columns, "
                    f"as the first block had, not {blk.shape[1] - 1}"
                )
        cs_new = cs_last + np.cumsum(blk, axis=0)
        cs = np.concatenate([cs, cs_new], axis=0)
        self.cs = cs
        self.cs_last = cs[-1:].copy()
        self.pend = np.concatenate([self.pend, rows], axis=0)
        self.n += T

    def _f_need(self, hi):
        if hi - self.fb <= self.f.shape[0]:
            return
        keep = self.f[max(self.done - self.fb, 0):]
        self.fb = max(self.fb, self.done)
        nf = np.zeros(max(2 * keep.shape[0], hi - self.fb + _CURVE_ROOM), dtype=np.float64)
        nf[: keep.shape[0]] = keep
        self.f = nf

    # -- blink onsets -------------------------------------------------------------------------

    def _hazard(self):
        g = self.g
        cs, cb = self.cs, self.cb
        n = self.n
        t_lo = self.th
        if t_lo < n:
            # Window means of every frame to decide, computed together: they depend on the
            # running totals only, never on the onsets.
            ts = np.arange(t_lo, n, dtype=np.int64)
            wins = []
            for a, b in self.aw:
                lo = np.minimum(np.maximum(ts + a, 0), n)
                hi = np.minimum(np.maximum(ts + b, 0), n)
                width = np.maximum(hi - lo, 1)
                wins.append((cs[hi - cb] - cs[lo - cb]) / width[:, None])
            means = np.concatenate(wins, axis=1) if wins else np.zeros((ts.shape[0], 0))
            x = np.zeros(_N_TIME + means.shape[1], dtype=np.float64)
            half = _N_TIME // 2
            REF = g.REF
            w, mu_x, sd_x = g.w, g.mu_x, g.sd_x
            b, shift, q = g.b, float(self.shift), g.q
        while self.th < n:
            t = self.th
            self.th = t + 1
            if self.last is None:
                tau, started = t, False
            else:
                tau, started = t - self.last, True
                if tau < REF:
                    continue
            k = int(np.searchsorted(_TBINS, tau, side="right")) - 1
            x[:_N_TIME] = 0.0
            x[k + (half if started else 0)] = 1.0
            x[_N_TIME:] = means[t - t_lo]
            z = (x - mu_x) / sd_x
            s = float(np.dot(z, w)) + b + shift
            try:
                h = 1.0 / (1.0 + math.exp(-s))
            except OverflowError:
                # A logit so negative that exp(-s) passes the double range: no blink can start.
                h = 0.0
            u = self.rng.random()
            if not u < h:
                continue
            pool = self.pool_s
            if self.pool_f.shape[0]:
                v = self.rng.random()
                if v < q:
                    pool = self.pool_f
            if pool.shape[0] == 0:
                # The chosen kind has no shape near this identity's rest: take the other one,
                # and place no blink when the library has none at all.
                pool = self.pool_f if pool is self.pool_s else self.pool_s
                if pool.shape[0] == 0:
                    continue
            i = self.rng.integers(pool.shape[0])
            seg = g.lib[pool[i]]
            self._f_need(t + seg.shape[0])
            a0 = t - self.fb
            self.f[a0 : a0 + seg.shape[0]] = np.maximum(self.f[a0 : a0 + seg.shape[0]], seg)
            self.on.append(t)
            self.n_on += 1
            keep = max(int(self.keep_onsets), 0)
            if len(self.on) > keep:
                self.on = self.on[len(self.on) - keep :]
            self.last = t
        lo_keep = max(self.th + self.amin - 1, 0)
        if lo_keep - self.cb > _TRIM_BATCH:
            self.cs = self.cs[lo_keep - self.cb :]
            self.cb = lo_keep

    # -- base openness and eye keys -----------------------------------------------------------

    def _base(self):
        return self._whole(self._base_block)

    def _base_block(self):
        self._hazard()
        t0, t1 = self.done, self.n
        if t1 <= t0:
            return None
        T = t1 - t0
        out = np.array(self.pend[:T], dtype=np.float32, copy=True)
        self.pend = self.pend[T:]
        pose = out[:, list(ROT)].astype(np.float64)
        Rr = pose @ self.B + self.noise.rows(t0, t1) @ self.V
        self._f_need(t1)
        f = self.f[t0 - self.fb : t1 - self.fb].copy()
        return out, Rr, f, t1

    def _eyes(self, out, Rr, keys, EYE4):
        u = self.g.u
        dL = path_delta(keys[:, 0], self.d, self.c, u)[:, 0:6]
        dR = path_delta(keys[:, 1], self.d, self.c, u)[:, 6:12]
        out[:, EYE4] = (Rr + np.concatenate([dL, dR], axis=1)).astype(np.float32)

    def pop(self, EYE4):
        return self._whole(self._pop, EYE4)

    def _pop(self, EYE4):
        b = self._base_block()
        if b is None:
            return None
        out, Rr, f, t1 = b
        keys, sL, sR = self._levels(self.emap.key(f))
        self._eyes(out, Rr, keys, EYE4)
        self.done = t1
        return out, np.asarray(sL, dtype=np.int64), np.asarray(sR, dtype=np.int64)

    def _levels(self, keys):
        """(eye keys, left levels, right levels) of a block from the eye-key map's keys: each
        eye keeps its own level while that level stays near enough."""
        P = self.P
        eh = float(self.ehyst)
        prev = self.prev
        sL = _hold_nearest(np.abs(keys[:, 0:1] - P), None if prev is None else prev[0], eh)
        sR = _hold_nearest(np.abs(keys[:, 1:2] - P), None if prev is None else prev[1], eh)
        self.prev = (sL[-1], sR[-1])
        return keys, sL, sR

    # -- all-or-nothing blocks ----------------------------------------------------------------

    def _whole(self, fn, *args):
        """`fn(*args)`, with the generator put back as it was when `fn` fails."""
        saved = self._save()
        try:
            return fn(*args)
        except BaseException:
            self._restore(saved)
            raise

    def _save(self):
        """What a block may change, to put back when the block fails."""
        return (
            self.rng.bit_generator.state,
            self.f.copy(),
            self.fb,
            list(self.on),
            self.n_on,
            self.last,
            self.th,
            self.cs,
            self.cb,
            self.pend,
            self.done,
            self.prev,
        )

    def _restore(self, s):
        self.rng.bit_generator.state = s[0]
        (
            _,
            self.f,
            self.fb,
            self.on,
            self.n_on,
            self.last,
            self.th,
            self.cs,
            self.cb,
            self.pend,
            self.done,
            self.prev,
        ) = s


class E3XBOpen(E3COpen):
    """The eye-openness generator with calibrated eyes: one shared eye-image level per frame.

    `E3XBOpen(*a, xc, **kw)`: the arguments of `E3COpen` and the identity's `XCal` (keyword
    only, over the same `P`). `pop(EYE4)` drives the eyes with `xc.keys` of the eye-key map's
    keys and chooses, per frame, the level nearest the two eyes' mean level index (with
    hysteresis against the previous frame's level); it returns (out, sel, copy of sel).
    """

    def __init__(self, *a, xc, **kw):
        super().__init__(*a, **kw)
        self.xc = xc

    def _levels(self, kfl):
        """(calibrated eye keys, levels, the same levels) of a block: one shared level per frame,
        nearest the two eyes' mean level index."""
        keys = self.xc.keys(kfl)
        sstar = (self.xc.lev(kfl[:, 0]) + self.xc.lev(kfl[:, 1])) / 2
        E = self.P.shape[0]
        D = np.abs(sstar[:, None] - np.arange(E, dtype=np.float64))
        prev = self.prev
        sel = _hold_nearest(D, None if prev is None else prev[0], float(self.ehyst))
        self.prev = (sel[-1], sel[-1])
        return keys, sel, sel
