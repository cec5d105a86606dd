"""Eye-openness generators: row intake, blink onsets, eye keys and levels, and their exactness
against a plain per-frame formulation written here."""

import json
import math

import numpy as np
import pytest

from tests.s2u_refs import path_reference
from tools.s2u_e3fit import minimal_e3fit
from velmoria._s2u import host
from velmoria._s2u.host import E3COpen, E3Params, E3XBOpen, EyeMap, XCal

EYE4 = np.array([40, 41, 42, 43, 44, 45, 50, 51, 52, 53, 54, 55])
P4 = np.array([0.0, 1.0, 2.0, 3.0])
C4 = np.array([0.0, 1.0, 2.0, 3.0])
D4 = np.linspace(0.0, 0.9, 48).reshape(4, 12) * np.r_[np.ones(6), -np.ones(6)]
D4[0] = 0.0
E_IMG = np.array([[0.1, 0.12], [0.3, 0.28], [0.5, 0.55], [0.7, 0.66]])


class StandInNoise:
    """Rows that depend only on their frame number (and the channel), asked for in order."""

    def __init__(self, res, seed=0):
        self.K = len(res["ar"])
        self.seed = seed
        self.calls = []
        self.fail = 0

    def rows(self, t0, t1):
        self.calls.append((t0, t1))
        if self.fail:
            self.fail -= 1
            raise RuntimeError("noise source down")
        t = np.arange(t0, t1, dtype=np.float64)[:, None]
        j = np.arange(self.K, dtype=np.float64)[None, :]
        return 0.3 * np.sin(0.37 * t + 1.1 * j + self.seed)


class KeyMap:
    """An eye-key map that hands out preset keys, for the level choice."""

    rest = [0.1, 0.1]

    def __init__(self, keys):
        self.keys = np.asarray(keys, dtype=np.float64)
        self.i = 0

    def key(self, f):
        out = self.keys[self.i : self.i + len(f)]
        self.i += len(f)
        return out


def _params(**kw):
    doc = minimal_e3fit(**kw)
    return E3Params(json.loads(json.dumps(doc)), "eo"), doc


def _doc(bias=50.0, refract=4, lib=None, pre=None, flut=None, awin=((-5, 0), (0, 2)), q=0.3):
    """A hazard that is constant (w = 0), so `bias` alone sets it: 50 blinks at every frame it
    decides, -1000 never does."""
    lib = [[0.0, 0.5, 1.0, 0.4, 0.0], [0.0, 0.9, 0.2, 0.0, 0.0]] if lib is None else lib
    F = 26 + len(awin) * 2
    return {
        "hazard": {"w": [0.0] * F, "b": bias, "cal": {"eo": {"delta": 0.0}},
                   "mu_x": [0.0] * F, "sd_x": [1.0] * F},
        "lib_rel": lib,
        "lib_pre": pre if pre is not None else [0.1] * len(lib),
        "lib_flut": flut if flut is not None else [False] * len(lib),
        "q_flut_val": q,
        "u": 0.05,
        "resid": {"B": (0.01 * np.arange(36).reshape(3, 12)).tolist(),
                  "V": (0.02 * np.ones((2, 12))).tolist(),
                  "ar": [{"a1": 0.5, "a2": 0.1, "sig": 0.1}] * 2},
        "REFRACT": refract,
        "causal": {"AWIN": [list(p) for p in awin]},
    }


def _gen(g, seed=7, emap=None, noise=None, cls=E3COpen, **kw):
    emap = EyeMap(E_IMG, P4) if emap is None else emap
    noise = StandInNoise(g.res) if noise is None else noise
    return cls(g, emap, P4, D4, C4, seed, 0.0, noise, **kw)


def _stream(T, K=1, seed=3):
    rng = np.random.default_rng(seed)
    rows = rng.standard_normal((T, 69)).astype(np.float32)
    rows[:, 63:66] *= 0.2
    return rows, rng.standard_normal((T, K)), rng.standard_normal(T)


# -- reference: the generator in its plainest per-frame form ------------------------------------


def _tau_ref(tau, started):
    edges = [0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000]
    k = sum(1 for e in edges if e <= tau) - 1
    v = np.zeros(26)
    v[k + (13 if started else 0)] = 1.0
    return v


class Ref:
    """No buffers to slide, no trimming: every row, total and curve value is kept."""

    def __init__(self, g, emap, seed, shift, noise, ehyst=0.95, xc=None):
        self.g, self.emap, self.noise, self.xc = g, emap, noise, xc
        self.shift, self.ehyst = shift, ehyst
        self.rng = np.random.default_rng(int(seed) % 2**32)
        rest = (emap.rest[0] + emap.rest[1]) / 2
        nn = np.argsort(np.abs(g.pre - rest))[:150]
        self.pf = [int(j) for j in nn if g.flut[j]]
        self.ps = [int(j) for j in nn if not g.flut[j]]
        self.cs = None
        self.rows = []
        self.curve = np.zeros(100000)
        self.onsets = []
        self.th = self.done = 0
        self.prev = None

    def add(self, rows, fp, fe):
        blk = np.column_stack([np.asarray(fp, float), np.asarray(fe, float)])
        blk = np.where(np.isfinite(blk), blk, 0.0)
        if self.cs is None:
            self.cs = np.zeros((1, blk.shape[1]))
        self.cs = np.concatenate([self.cs, self.cs[-1:] + np.cumsum(blk, axis=0)])
        self.rows.extend(np.asarray(rows, np.float32))

    def _hazard(self):
        g, n = self.g, len(self.rows)
        while self.th < n:
            t = self.th
            self.th += 1
            last = self.onsets[-1] if self.onsets else None
            tau, started = (t, False) if last is None else (t - last, True)
            if started and tau < g.REF:
                continue
            x = [_tau_ref(tau, started)]
            for a, b in g.aw:
                lo, hi = min(max(t + a, 0), n), min(max(t + b, 0), n)
                x.append((self.cs[hi] - self.cs[lo]) / max(hi - lo, 1))
            z = (np.concatenate(x) - g.mu_x) / g.sd_x
            s = float(z @ g.w) + g.b + self.shift
            h = 0.0 if -s > 709.78 else 1.0 / (1.0 + math.exp(-s))
            if not self.rng.random() < h:
                continue
            pool = self.ps
            if self.pf and self.rng.random() < g.q:
                pool = self.pf
            pool = pool or self.pf or self.ps
            if not pool:
                continue
            seg = g.lib[pool[self.rng.integers(len(pool))]]
            self.curve[t : t + len(seg)] = np.maximum(self.curve[t : t + len(seg)], seg)
            self.onsets.append(t)

    def pop(self, EYE4, P, d, c):
        self._hazard()
        t0, t1 = self.done, len(self.rows)
        if t1 <= t0:
            return None
        out = np.array(self.rows[t0:t1], dtype=np.float32)
        B, V = np.asarray(self.g.res["B"]), np.asarray(self.g.res["V"])
        Rr = out[:, 63:66].astype(float) @ B + self.noise.rows(t0, t1) @ V
        kfl = self.emap.key(self.curve[t0:t1])
        keys = kfl if self.xc is None else self.xc.keys(kfl)
        u = np.asarray(self.g.u, float)
        dl = np.stack([path_reference(q, d, c, u)[:6] for q in keys[:, 0]])
        dr = np.stack([path_reference(q, d, c, u)[6:] for q in keys[:, 1]])
        out[:, EYE4] = (Rr + np.concatenate([dl, dr], 1)).astype(np.float32)
        sl, sr = [], []
        for t in range(t1 - t0):
            if self.xc is None:
                dL, dR = np.abs(keys[t, 0] - P), np.abs(keys[t, 1] - P)
                bl, br = int(np.argmin(dL)), int(np.argmin(dR))
                if self.prev is not None:
                    bl = self.prev[0] if dL[self.prev[0]] <= dL[bl] / self.ehyst else bl
                    br = self.prev[1] if dR[self.prev[1]] <= dR[br] / self.ehyst else br
            else:
                ss = (self.xc.lev(kfl[t, 0]) + self.xc.lev(kfl[t, 1])) / 2
                D = np.abs(ss - np.arange(len(P)))
                bl = int(np.argmin(D))
                if self.prev is not None and D[self.prev[0]] <= D[bl] / self.ehyst:
                    bl = self.prev[0]
                br = bl
            self.prev = (bl, br)
            sl.append(bl)
            sr.append(br)
        self.done = t1
        return out, np.array(sl), np.array(sr)


def _noise_cls():
    return getattr(host, "AR2Noise", None) or StandInNoise


def _run_pair(g, blocks, seed=11, shift=0.25, xc=None, noise_cls=None, emap=None):
    """Drive the generator and the reference over the same blocks; compare every block."""
    noise_cls = noise_cls or _noise_cls()
    emap = EyeMap(E_IMG, P4) if emap is None else emap
    cls = E3COpen if xc is None else E3XBOpen
    kw = {} if xc is None else {"xc": xc}
    gen = cls(g, emap, P4, D4, C4, seed, shift, noise_cls(g.res, 5), **kw)
    ref = Ref(g, emap, seed, shift, noise_cls(g.res, 5), xc=xc)
    rows, fp, fe = _stream(sum(blocks), K=(len(g.w) - 26) // len(g.aw) - 1)
    i = 0
    for T in blocks:
        sl = slice(i, i + T)
        gen.add(rows[sl], fp[sl], fe[sl])
        ref.add(rows[sl], fp[sl], fe[sl])
        got, want = gen.pop(EYE4), ref.pop(EYE4, P4, D4, C4)
        if want is None:
            assert got is None
        else:
            for a, b in zip(got, want):
                np.testing.assert_array_equal(a, b)
            assert got[0].dtype == np.float32
            assert got[1].dtype == got[2].dtype == np.int64
        i += T
    return gen, ref


BLOCKS = [25, 1, 0, 50, 7, 300, 2600, 3, 25, 1200, 40]


@pytest.mark.parametrize("xc", [None, XCal([1.3, 1.9, 3.0], P4)])
def test_matches_plain_formulation_over_a_long_stream(xc):
    g, _ = _params(n_fp=2, awin=((-25, 0), (-3, 2), (1, 4)), bias=-2.5)
    gen, ref = _run_pair(g, BLOCKS, xc=xc)
    assert gen.n_on == len(ref.onsets) > 60
    assert gen.on == ref.onsets[-64:]
    assert gen.cb > 0 and gen.fb > 0  # the totals were trimmed and the curve slid forward
    assert gen.th == gen.n == gen.done == sum(BLOCKS)


def test_matches_plain_formulation_with_windows_that_start_after_the_frame():
    """Windows that start 2 and 3 frames after the frame they decide: the running totals are
    kept from the earliest start on and trimmed, and every block matches the plain version."""
    g, _ = _params(awin=((2, 6), (3, 9)), bias=-2.0)
    gen, ref = _run_pair(g, BLOCKS)
    assert gen.n_on == len(ref.onsets) > 20 and gen.cb > 0


def test_matches_with_the_stand_in_noise_and_flutter_only_pool():
    g, _ = _params(bias=-1.0, q_flut=1.0)
    _run_pair(g, [400, 400, 900], noise_cls=StandInNoise)


def test_blinks_do_not_depend_on_block_cuts_when_windows_end_by_the_next_frame():
    g, _ = _params(awin=((-10, 0), (-2, 1)), bias=-2.0)
    rows, fp, fe = _stream(3000)
    res = []
    for blocks in ([3000], [25] * 120, [1, 999, 7, 1993]):
        gen = _gen(g, noise=_noise_cls()(g.res, 1))
        outs = []
        i = 0
        for T in blocks:
            gen.add(rows[i : i + T], fp[i : i + T], fe[i : i + T])
            outs.append(gen.pop(EYE4))
            i += T
        res.append(
            (gen.on, *(np.concatenate([o[i] for o in outs]) for i in (1, 2, 0)))
        )
    for on, sl, sr, out in res[1:]:
        assert on == res[0][0]
        np.testing.assert_array_equal(sl, res[0][1])
        np.testing.assert_array_equal(sr, res[0][2])
        np.testing.assert_allclose(out, res[0][3], rtol=0, atol=1e-6)


# -- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize("seed, base", [(-1, 4294967295), (2**32 + 5, 5), (7.9, 7), (0, 0)])
def test_seed_is_taken_modulo_2_32(seed, base):
    g = E3Params(_doc())
    gen = _gen(g, seed=seed)
    assert gen.rng.random(4).tolist() == np.random.default_rng(base).random(4).tolist()


def test_pools_nearest_first_split_by_flutter():
    lib = [[0.0, 0.5, 0.0]] * 6
    pre = [0.50, 0.11, 0.30, 0.09, 0.20, 0.112]
    flut = [True, False, True, False, False, True]
    g = E3Params(_doc(lib=lib, pre=pre, flut=flut))
    gen = _gen(g)  # rest closure (0.1 + 0.12) / 2 = 0.11
    order = np.argsort(np.abs(np.array(pre) - 0.5 * (E_IMG[0, 0] + E_IMG[0, 1])))
    assert gen.pool_f.tolist() == [j for j in order if flut[j]] == [5, 2, 0]
    assert gen.pool_s.tolist() == [j for j in order if not flut[j]] == [1, 3, 4]
    assert gen.pool_f.dtype == gen.pool_s.dtype == np.int64
    assert gen.NX == 3 and gen.aw is g.aw and gen.amin == -5
    assert gen.f.shape == (4096 + 3,) and gen.pend.shape == (0, 69) and gen.pend.dtype == np.float32
    assert (gen.cs, gen.cs_last, gen.last, gen.prev) == (None, None, None, None)
    assert (gen.n, gen.done, gen.th, gen.fb, gen.cb, gen.n_on, gen.on) == (0, 0, 0, 0, 0, 0, [])


def test_pool_is_cut_to_the_150_nearest():
    lib = [[0.0, 0.5, 0.0]] * 200
    pre = np.linspace(0.0, 2.0, 200).tolist()
    g = E3Params(_doc(lib=lib, pre=pre, flut=[i % 2 == 0 for i in range(200)]))
    gen = _gen(g)
    nn = np.argsort(np.abs(np.array(pre) - 0.5 * (E_IMG[0, 0] + E_IMG[0, 1])))[:150]
    assert sorted(gen.pool_f.tolist() + gen.pool_s.tolist()) == sorted(nn.tolist())
    assert gen.pool_f.tolist() == [j for j in nn if j % 2 == 0]


def test_pool_ties_follow_numpys_default_sort():
    # Many shapes at equal distances: which of them make the 150 and their order are NumPy's
    # default (unstable) argsort's, which here differs from a stable sort.
    pre = [0.11 + 0.01 * ((i * 7) % 5) for i in range(200)]
    g = E3Params(_doc(lib=[[0.0, 0.5, 0.0]] * 200, pre=pre, flut=[i % 3 == 0 for i in range(200)]))
    gen = _gen(g)
    x = np.abs(np.array(pre) - 0.5 * (E_IMG[0, 0] + E_IMG[0, 1]))
    nn = np.argsort(x)[:150]
    assert nn.tolist() != np.argsort(x, kind="stable")[:150].tolist()
    assert gen.pool_f.tolist() == [j for j in nn if j % 3 == 0]
    assert gen.pool_s.tolist() == [j for j in nn if j % 3 != 0]


def test_construction_refusals():
    g = E3Params(_doc())
    g.aw = []
    with pytest.raises(ValueError):
        _gen(g)
    g = E3Params(_doc())
    del g.res["V"]
    with pytest.raises(KeyError):
        _gen(g)
    with pytest.raises(TypeError):
        E3XBOpen(E3Params(_doc()), EyeMap(E_IMG, P4), P4, D4, C4, 1, 0.0, None)


# -- row intake --------------------------------------------------------------------------------


def test_add_keeps_running_totals_and_rows():
    gen = _gen(E3Params(_doc()))
    rows, fp, fe = _stream(10, K=2)
    gen.add(rows[:6], fp[:6], fe[:6])
    blk = np.column_stack([fp, fe])
    assert gen.cs.shape == (7, 3) and not gen.cs[0].any()
    np.testing.assert_array_equal(gen.cs[1:], np.cumsum(blk[:6], axis=0))
    np.testing.assert_array_equal(gen.cs_last, gen.cs[-1:])
    np.testing.assert_array_equal(gen.pend, rows[:6])
    assert gen.pend.dtype == np.float32 and gen.n == 6
    gen.add(rows[6:6], fp[6:6], fe[6:6])  # an empty block changes nothing
    assert gen.cs.shape == (7, 3) and gen.n == 6
    gen.add(rows[6:], fp[6:], fe[6:])
    np.testing.assert_array_equal(gen.cs[7:], gen.cs[6] + np.cumsum(blk[6:], axis=0))
    assert gen.pend.shape == (10, 69) and gen.n == 10


def test_first_empty_block_makes_the_zero_row_and_one_column_fp():
    gen = _gen(E3Params(_doc()))
    gen.add(np.zeros((0, 69)), np.zeros(0), np.zeros(0))
    assert gen.cs.shape == (1, 2) and gen.n == 0
    gen.add(np.ones((3, 69)), [1.0, 2.0, 3.0], [4.0, 5.0, 6.0])
    np.testing.assert_array_equal(gen.cs, [[0, 0], [1, 4], [3, 9], [6, 15]])


def test_non_finite_features_count_as_zero():
    g, _ = _params(awin=((-10, 0), (0, 2)), bias=-2.0)
    rows, fp, fe = _stream(1500)
    bad_fp, bad_fe = fp.copy(), fe.copy()
    bad_fp[100, 0], bad_fe[101], bad_fe[400] = np.nan, np.inf, -np.inf
    clean_fp, clean_fe = fp.copy(), fe.copy()
    clean_fp[100, 0] = clean_fe[101] = clean_fe[400] = 0.0
    a, b = _gen(g), _gen(g)
    for gen, (x, y) in ((a, (bad_fp, bad_fe)), (b, (clean_fp, clean_fe))):
        for i in range(0, 1500, 50):
            gen.add(rows[i : i + 50], x[i : i + 50], y[i : i + 50])
            gen.pop(EYE4)
    assert np.isfinite(a.cs).all()
    assert a.on == b.on and a.n_on == b.n_on and max(a.on) > 500  # blinking carries on


@pytest.mark.parametrize(
    "rows, fp, fe",
    [
        (np.zeros((5, 69)), np.zeros((4, 1)), np.zeros(5)),  # features of different lengths
        (np.zeros((4, 69)), np.zeros((5, 1)), np.zeros(5)),  # rows of another length
        (np.zeros((5, 68)), np.zeros((5, 1)), np.zeros(5)),  # rows of another width
        (np.zeros((5, 69)), np.zeros((5, 2)), np.zeros(5)),  # another feature width
        (np.zeros((5, 69)), np.zeros((5, 1)), np.zeros((5, 1))),
    ],
)
def test_malformed_block_is_refused_before_any_change(rows, fp, fe):
    gen = _gen(E3Params(_doc()))
    gen.add(np.zeros((3, 69)), np.zeros(3), np.zeros(3))
    before = (gen.cs, gen.cs_last, gen.pend, gen.n)
    with pytest.raises(ValueError):
        gen.add(rows, fp, fe)
    assert (gen.cs, gen.cs_last, gen.pend, gen.n) == before


# -- blink curve buffer ------------------------------------------------------------------------


def test_f_need_grows_only_past_the_end():
    gen = _gen(E3Params(_doc()))
    L = gen.f.shape[0]
    f0 = gen.f
    gen._f_need(L)
    assert gen.f is f0
    gen.f[:] = np.arange(L)
    gen.done = 100
    gen._f_need(L + 1)
    assert gen.fb == 100
    assert gen.f.shape == (max(2 * (L - 100), L + 1 - 100 + 4096),)
    np.testing.assert_array_equal(gen.f[: L - 100], np.arange(100, L))
    assert not gen.f[L - 100 :].any()


def test_f_need_past_the_buffer_keeps_nothing():
    gen = _gen(E3Params(_doc()))
    L = gen.f.shape[0]
    gen.f[:] = 1.0
    gen.done = L + 50
    gen._f_need(L + 80)
    assert gen.fb == L + 50 and gen.f.shape == (30 + 4096,) and not gen.f.any()


# -- blink onsets ------------------------------------------------------------------------------


def test_refractory_frames_draw_nothing():
    # Every frame decided blinks (the hazard is 1): onsets every REF frames, and the draws are
    # exactly one random() per decided frame plus random() and integers(2) per onset.
    g = E3Params(_doc(refract=4, flut=[True, False]))
    gen = _gen(g)
    gen.add(*_stream(30))
    gen._hazard()
    assert gen.on == list(range(0, 30, 4)) and gen.last == 28 and gen.th == 30
    rng = np.random.default_rng(7)
    for _ in gen.on:
        rng.random(), rng.random(), rng.integers(1)
    assert gen.rng.random() == rng.random()
    gen._hazard()  # nothing new: no draw, no change
    assert gen.on == list(range(0, 30, 4))


@pytest.mark.parametrize("refract", [1, 0, -3])
def test_refract_of_one_or_less_skips_nothing(refract):
    gen = _gen(E3Params(_doc(refract=refract)))
    gen.add(*_stream(10))
    gen._hazard()
    assert gen.on == list(range(10))


def test_onset_draws_with_no_flutter_pool_and_overlap_by_maximum():
    lib = [[0.0, 0.5, 1.0, 0.4, 0.0], [0.0, 0.9, 0.2, 0.0, 0.0]]
    gen = _gen(E3Params(_doc(refract=2, lib=lib)))
    gen.add(*_stream(7))
    gen._hazard()
    rng = np.random.default_rng(7)
    want = np.zeros(12)
    for t in range(0, 7, 2):
        assert rng.random() < 1.0
        seg = np.array(lib[gen.pool_s[rng.integers(2)]])
        want[t : t + 5] = np.maximum(want[t : t + 5], seg)
    np.testing.assert_array_equal(gen.f[:12], want)
    assert gen.rng.random() == rng.random()


def test_onset_record_keeps_the_latest():
    gen = _gen(E3Params(_doc(refract=1)), keep_onsets=64)
    gen.add(*_stream(65))
    gen._hazard()
    assert gen.n_on == 65 and gen.on == list(range(1, 65)) and gen.last == 64


def test_hazard_time_code_and_windows():
    # The logit reads the time code's index 0 (tau 0..3 before the first blink) and the mean of
    # fe over the window [t - 2, t): 200 * mean - 150, far from 0 at every frame below.
    d = _doc(refract=3, awin=((-2, 0),))
    w = [0.0] * 28
    w[0], w[27] = -1000.0, 200.0
    d["hazard"]["w"], d["hazard"]["b"] = w, -150.0
    gen = _gen(E3Params(d))
    fe = np.zeros(14)
    fe[[0, 1, 5, 6, 9, 10]] = 1.0
    gen.add(np.zeros((14, 69)), np.zeros(14), fe)
    gen._hazard()
    # Frames 1-2 see a mean of 1 but are held back by the time code (tau < 4, no blink yet);
    # frame 7 averages frames 5 and 6; frame 11 (tau 4 after that blink) frames 9 and 10.
    assert gen.on == [7, 11]


def test_very_negative_logit_places_no_blink():
    gen = _gen(E3Params(_doc(bias=-1000.0)))
    gen.add(*_stream(300))
    out = gen.pop(EYE4)
    assert gen.n_on == 0 and gen.last is None and gen.th == 300 and out[0].shape == (300, 69)
    rng = np.random.default_rng(7)
    rng.random(300)
    assert gen.rng.random() == rng.random()  # one draw per frame decided, as before


def test_empty_single_pool_falls_back_to_flutter_shapes():
    lib = [[0.0, 0.7, 0.0], [0.0, 0.3, 0.0]]
    gen = _gen(E3Params(_doc(lib=lib, flut=[True, True], q=0.0)))  # always asks for a single
    gen.add(*_stream(9))
    gen._hazard()
    assert gen.pool_s.shape == (0,) and gen.on == [0, 4, 8]
    assert set(np.round(gen.f[[1, 5, 9]], 6)) <= {0.7, 0.3}


def test_no_shape_at_all_places_no_blink():
    gen = _gen(E3Params(_doc(lib=[[0.0, 1.0, 0.9]], pre=[0.1], flut=[False])))
    gen.add(*_stream(50))
    out, sL, sR = gen.pop(EYE4)
    assert gen.n_on == 0
    assert not gen.f.any() and (sL == 0).all() and (sR == 0).all()


def test_totals_trimmed_in_batches():
    g = E3Params(_doc(bias=-1000.0, awin=((-5, 0), (1, 2))))
    gen = _gen(g)
    gen.add(*_stream(2054))
    gen._hazard()  # th + amin - 1 - cb = 2054 - 6 = 2048: not more than 2048
    assert gen.cb == 0 and gen.cs.shape[0] == 2055
    gen.add(*_stream(1))
    gen._hazard()
    assert gen.cb == 2049 and gen.cs.shape[0] == 2055 - 2049 + 1


# -- eye keys and levels -----------------------------------------------------------------------


def test_pop_hands_out_rows_with_eye_columns():
    g = E3Params(_doc(bias=-1000.0))
    noise = StandInNoise(g.res)
    gen = _gen(g, noise=noise)
    assert gen.pop(EYE4) is None
    rows, fp, fe = _stream(20)
    gen.add(rows[:12], fp[:12], fe[:12])
    gen.add(rows[12:], fp[12:], fe[12:])
    out, sL, sR = gen.pop(EYE4)
    other = np.setdiff1d(np.arange(69), EYE4)
    np.testing.assert_array_equal(out[:, other], rows[:, other])
    Rr = rows[:, 63:66].astype(float) @ np.asarray(g.res["B"]) + noise.rows(0, 20) @ np.asarray(
        g.res["V"]
    )
    # No blink: both keys are P[0] = 0, on the path's origin, so the deltas are zero.
    np.testing.assert_array_equal(out[:, EYE4], Rr.astype(np.float32))
    assert sL.tolist() == sR.tolist() == [0] * 20
    assert noise.calls[0] == (0, 20)
    before = (gen.done, gen.pend, gen.prev)
    assert gen.pop(EYE4) is None
    assert (gen.done, gen.pend, gen.prev) == before
    gen.add(*_stream(5))
    gen.pop(EYE4)
    assert noise.calls[-1] == (20, 25)


@pytest.mark.parametrize(
    "keys, ehyst, want",
    [
        # first frame: plain nearest; ties take the lower level
        ([1.5], 0.95, [1]),
        # keeps the previous level up to 1/ehyst times the nearest distance, across frames
        ([0.9, 1.51, 1.52, 2.6, 1.0], 0.95, [1, 1, 2, 3, 1]),
        ([0.0, 2.0], 0.5, [0, 0]),  # exactly at the boundary (2 <= 1 / 0.5): stays
        ([0.0, 2.0000001], 0.5, [0, 3]),  # just past it
        ([2.0, 1.5], 1.0, [2, 2]),  # ehyst 1: a tie keeps the previous level
        ([2.0, 1.49], 1.0, [2, 1]),
        ([3.0, 3.0], 0.95, [3, 3]),
    ],
)
def test_level_choice_with_hysteresis(keys, ehyst, want):
    P = np.array([0.0, 1.0, 2.0, 3.0]) if ehyst != 0.5 else np.array([0.0, 10.0, 20.0, 3.0])
    k = np.stack([keys, keys], 1)
    g = E3Params(_doc(bias=-1000.0))
    gen = E3COpen(g, KeyMap(k), P, D4, C4, 1, 0.0, StandInNoise(g.res), ehyst=ehyst)
    got = []
    for _ in keys:  # one frame per block: the hysteresis carries across blocks
        gen.add(np.zeros((1, 69)), [0.0], [0.0])
        got.append(gen.pop(EYE4)[1][0])
    assert got == want
    assert gen.prev == (want[-1], want[-1])


def test_eyes_keep_their_own_levels():
    k = np.array([[0.0, 3.0], [1.53, 1.53], [1.53, 1.45], [1.49, 1.49]])
    g = E3Params(_doc(bias=-1000.0))
    gen = E3COpen(g, KeyMap(k), P4, D4, C4, 1, 0.0, StandInNoise(g.res))
    gen.add(np.zeros((4, 69)), np.zeros(4), np.zeros(4))
    _, sL, sR = gen.pop(EYE4)
    assert sL.tolist() == [0, 2, 2, 2] and sR.tolist() == [3, 2, 1, 1]


# -- calibrated generator ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "sstar, want",
    [
        ([2.0, 2.51, 2.52, 2.49], [2, 2, 3, 3]),
        ([2.5], [2]),  # halfway with no previous choice: the lower level
        ([0.2, 4.9], [0, 4]),
    ],
)
def test_shared_level_choice(sstar, want):
    P = np.arange(5.0)
    xc = XCal([1, 2, 3, 4], P)
    k = np.stack([np.asarray(sstar) - 0.25, np.asarray(sstar) + 0.25], 1)
    g = E3Params(_doc(bias=-1000.0))
    gen = E3XBOpen(g, KeyMap(k), P, D4, C4, 1, 0.0, StandInNoise(g.res), xc=xc)
    got = []
    for _ in sstar:
        gen.add(np.zeros((1, 69)), [0.0], [0.0])
        _, a, b = gen.pop(EYE4)
        assert a.tolist() == b.tolist() and a is not b and a.dtype == np.int64
        got.append(int(a[0]))
    assert got == want and gen.prev == (want[-1], want[-1])


def test_shared_level_single_level_and_nothing_pending():
    g = E3Params(_doc())
    xc = XCal([], [0.0])
    gen = E3XBOpen(g, EyeMap(E_IMG[:1], [0.0]), [0.0], D4, C4, 1, 0.0, StandInNoise(g.res), xc=xc)
    assert gen.pop(EYE4) is None and gen.prev is None and gen.done == 0
    gen.add(*_stream(20))
    out, a, b = gen.pop(EYE4)
    assert a.tolist() == [0] * 20
    b[0] = 5
    assert a[0] == 0


# -- a failed block changes nothing ------------------------------------------------------------


def _state(gen):
    return (
        gen.rng.bit_generator.state, gen.f.tolist(), gen.fb, list(gen.on), gen.n_on, gen.last,
        gen.th, gen.cs.tolist(), gen.cb, gen.pend.tolist(), gen.n, gen.done, gen.prev,
    )


@pytest.mark.parametrize("where", ["noise", "eye4", "keys"])
def test_failed_pop_leaves_the_generator_unchanged(where):
    g, _ = _params(bias=-1.0)
    rows, fp, fe = _stream(400)
    a, b = _gen(g, noise=StandInNoise(g.res)), _gen(g, noise=StandInNoise(g.res))
    for gen in (a, b):
        gen.add(rows[:200], fp[:200], fe[:200])
        gen.pop(EYE4)
        gen.add(rows[200:], fp[200:], fe[200:])
    before = _state(a)
    if where == "noise":
        a.noise.fail = 1
        with pytest.raises(RuntimeError, match="noise source down"):
            a.pop(EYE4)
    elif where == "eye4":
        with pytest.raises(ValueError):
            a.pop(EYE4[:11])
    else:
        a.emap = KeyMap(np.zeros((0, 2)))  # hands out too few keys
        with pytest.raises((ValueError, IndexError)):
            a.pop(EYE4)
        a.emap = b.emap
    assert _state(a) == before
    for x, y in zip(a.pop(EYE4), b.pop(EYE4)):  # the retry gives what a clean run gives
        np.testing.assert_array_equal(x, y)
    assert _state(a)[2:] == _state(b)[2:]


def test_failed_base_leaves_the_generator_unchanged():
    g = E3Params(_doc(refract=3))
    gen = _gen(g)
    gen.add(*_stream(30))
    gen.noise.fail = 1
    before = _state(gen)
    with pytest.raises(RuntimeError):
        gen._base()
    assert _state(gen) == before
    out, Rr, f, t1 = gen._base()
    assert out.shape == (30, 69) and Rr.shape == (30, 12) and f.shape == (30,) and t1 == 30
    assert gen.pend.shape == (0, 69) and gen.done == 0


def test_calibrated_failed_pop_is_undone():
    g, _ = _params(bias=-1.0)
    xc = XCal([1.3, 1.9, 3.0], P4)
    gen = _gen(g, cls=E3XBOpen, xc=xc)
    gen.add(*_stream(300))
    before = _state(gen)
    with pytest.raises(ValueError):
        gen.pop(EYE4[:3])
    assert _state(gen) == before
    assert gen.pop(EYE4)[1].shape == (300,)


def test_window_cut_at_the_frames_taken_in():
    # A window (1, 4) at t = n - 2 averages frame n - 1 alone (width 1); at n - 3 two frames;
    # at n - 1 it lies wholly past the rows and gives 0.
    d = _doc(refract=1, awin=((1, 4),))
    w = [0.0] * 28
    w[27] = 200.0
    d["hazard"]["w"], d["hazard"]["b"] = w, -150.0
    gen = _gen(E3Params(d))
    fe = np.zeros(10)
    fe[9] = 1.0
    gen.add(np.zeros((10, 69)), np.zeros(10), fe)
    gen._hazard()
    assert gen.on == [8]


def test_logit_sums_in_order():
    # (z . w + b) + shift: with b = 1e16 and shift = -1e16 the 1.0 of the dot product is lost
    # in the first sum, so the hazard is exactly 0.5; summing b + shift first would give 0.73.
    seed = next(s for s in range(100) if 0.55 < np.random.default_rng(s).random() < 0.7)
    d = _doc()
    d["hazard"]["w"] = [1.0] + [0.0] * 29
    d["hazard"]["b"] = 1e16
    g = E3Params(d)
    gen = E3COpen(g, EyeMap(E_IMG, P4), P4, D4, C4, seed, -1e16, StandInNoise(g.res))
    gen.add(*_stream(1))
    gen._hazard()
    assert gen.on == []


def test_flutter_draw_is_strictly_below_q():
    lib = [[0.0, 0.7, 0.0], [0.0, 0.3, 0.0]]
    rng = np.random.default_rng(7)
    rng.random()
    v = rng.random()
    for q, amp in ((v, 0.3), (np.nextafter(v, 1.0), 0.7)):
        gen = _gen(E3Params(_doc(lib=lib, flut=[True, False], q=q)))
        gen.add(*_stream(1))
        gen._hazard()
        assert gen.f[1] == amp
