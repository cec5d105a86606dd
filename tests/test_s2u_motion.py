"""Detail sampler and head token model over stand-in sessions: the inputs they assemble,
the noise they take, their state from step to step, and compaction."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

from velmoria._s2u.host import C, DetS, HeadL, NumpyNoise, RecNoise, bweights


class _Sess:
    """A session stand-in: keeps every feed it was run on and answers with `fn(feeds)`."""

    def __init__(self, fn):
        self.fn = fn
        self.feeds = []

    def run(self, names, feeds):
        assert names is None
        self.feeds.append({k: np.array(v, copy=True) for k, v in feeds.items()})
        return self.fn(feeds)


# ---------------------------------------------------------------------------- detail sampler

F = 7
DET_DIMS = np.array([0, 2, 3])
FLOW_DIMS = np.array([5, 1])
FLOW_D = 6


def _det_out(feeds):
    # Outputs that depend on every input, so that a misplaced window shows in the rows.
    feat, hist = feeds["feat"], feeds["hist"]
    s = float(feat.sum()) * 1e-4 + float(hist.sum()) * 0.1 + float(feeds["idv"].sum())
    s += 0.01 * feeds["valid"].sum() + 0.001 * feeds["tokv"].sum()
    xo = (s + np.arange(C * len(DET_DIMS), dtype=np.float32).reshape(1, C, -1)) * 0.5
    h = np.full((1, 5), s, dtype=np.float32)
    return [xo.astype(np.float32), h]


def _det_pack(W=3, flow=True, flow_rows=1, a=None):
    a = a or {}
    a.setdefault("det_mu", np.linspace(-1, 1, F))
    a.setdefault("det_sd", np.linspace(0.5, 2, F).astype(np.float32))
    a.setdefault("det_id_mu", np.array([0.5, 1.0, -1.0]))
    a.setdefault("det_id_sd", np.array([2.0, 4.0, 0.5]))

    def flow_out(feeds):
        base = feeds["h"].sum() + feeds["x0"].sum()
        return [(base + np.arange(flow_rows * 2, dtype=np.float32)).reshape(1, flow_rows, 2)]

    return SimpleNamespace(
        a=a,
        W_TOK=W,
        F=F,
        det_dims=DET_DIMS,
        flow_dims=FLOW_DIMS if flow else np.zeros(0, np.int64),
        flow_D=FLOW_D,
        s_det=_Sess(_det_out),
        s_dflow=_Sess(flow_out) if flow else None,
    )


def _feat(n):
    return np.random.default_rng(n).normal(size=(C, 3, 768)).astype(np.float16)


def test_det_windows_fill_and_slide():
    W = 3
    pk = _det_pack(W)
    ds = DetS(pk, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(ds.idt, np.float32([[0.25, 0.25, 8.0]]))
    outs = []
    for n in range(6):
        rows, h = ds.step(_feat(n))
        outs.append(rows)
        fd = pk.s_det.feeds[-1]
        K = min(n + 1, W)
        assert fd["feat"].shape == (1, W * C, 3, 768) and fd["feat"].dtype == np.float32
        for q in range(K):  # the newest K blocks, oldest first, right-aligned
            np.testing.assert_array_equal(
                fd["feat"][0, (W - K + q) * C : (W - K + q + 1) * C], _feat(n - K + 1 + q)
            )
        assert not fd["feat"][0, : (W - K) * C].any()
        assert fd["tokv"].tolist() == [[p >= W - K for p in range(W)]]
        nh = min(n, W)
        assert fd["valid"].tolist() == [[p >= W - nh for p in range(W)]]
        assert fd["hist"].shape == (1, W, C * F) and fd["hist"].dtype == np.float32
        for q in range(nh):  # position W-1 holds the normalised output of the step before
            prev = (outs[n - nh + q] - pk.a["det_mu"]) / pk.a["det_sd"]
            np.testing.assert_allclose(fd["hist"][0, W - nh + q], prev.ravel(), rtol=1e-6)
        assert not fd["hist"][0, : W - nh].any()
        assert fd["valid"].dtype == bool and fd["tokv"].dtype == bool
        np.testing.assert_array_equal(fd["idv"], ds.idt)
    assert len(ds.feats) == W and len(ds.hist) == W


def test_det_rows_columns_and_denormalisation():
    pk = _det_pack(2)
    ds = DetS(pk, [0.0, 0.0, 0.0])
    rows, h = ds.step(_feat(0))
    xo, h_want = _det_out(pk.s_det.feeds[0])
    np.testing.assert_array_equal(h, h_want)
    x = np.zeros((C, F), np.float32)
    x[:, DET_DIMS] = xo[0]
    blk = np.random.default_rng(0).standard_normal((1, FLOW_D)).astype(np.float32)
    np.testing.assert_array_equal(pk.s_dflow.feeds[0]["x0"], blk)
    np.testing.assert_array_equal(pk.s_dflow.feeds[0]["h"], h_want)
    x[:, FLOW_DIMS] = (h_want.sum() + blk.sum() + np.arange(2, dtype=np.float32))[None]
    assert rows.shape == (C, F) and rows.dtype == np.float64  # widened to det_mu's type
    np.testing.assert_array_equal(rows, x * pk.a["det_sd"] + pk.a["det_mu"])
    # Columns neither model fills come out as the mean.
    np.testing.assert_array_equal(rows[:, [4, 6]], np.broadcast_to(pk.a["det_mu"][[4, 6]], (C, 2)))
    # float32 statistics keep the rows float32.
    pk32 = _det_pack(2, a={"det_mu": np.zeros(F, np.float32)})
    assert DetS(pk32, [0.0, 0, 0]).step(_feat(0))[0].dtype == np.float32


def test_det_h_is_handed_on_unchanged():
    marker = np.zeros((1, 2), np.float32)
    pk = _det_pack(2, flow=False)
    pk.s_det = _Sess(lambda f: [np.zeros((1, C, 3), np.float32), marker])
    assert DetS(pk, [0, 0, 0]).step(_feat(1))[1] is marker


def test_det_flow_noise_sources():
    # Without a recording: default_rng(0), one block per step, the same for every sampler.
    pk1, pk2 = _det_pack(), _det_pack()
    a, b = DetS(pk1, [0, 0, 0]), DetS(pk2, [0, 0, 0])
    for n in range(3):
        a.step(_feat(n))
        b.step(_feat(n))
    rng = np.random.default_rng(0)
    for fd1, fd2 in zip(pk1.s_dflow.feeds, pk2.s_dflow.feeds):
        want = rng.standard_normal((1, FLOW_D)).astype(np.float32)
        np.testing.assert_array_equal(fd1["x0"], want)
        np.testing.assert_array_equal(fd2["x0"], want)
    # A recording of m blocks serves m steps, then fails even though a generator exists.
    rec = [np.full(FLOW_D, 0.25), np.full((1, FLOW_D), 0.5)]
    pk = _det_pack()
    ds = DetS(pk, [0, 0, 0], noise=iter(rec))
    ds.step(_feat(0))
    ds.step(_feat(1))
    assert [fd["x0"][0, 0] for fd in pk.s_dflow.feeds] == [0.25, 0.5]
    with pytest.raises(IndexError):
        ds.step(_feat(2))
    # An empty recording is a recording.
    with pytest.raises(IndexError):
        DetS(_det_pack(), [0, 0, 0], noise=[]).step(_feat(0))
    with pytest.raises(ValueError):
        DetS(_det_pack(), [0, 0, 0], noise=[np.zeros(FLOW_D + 1)]).step(_feat(0))
    # Without a flow model the recording stays untouched.
    ds = DetS(_det_pack(flow=False), [0, 0, 0], noise=rec)
    ds.step(_feat(0))
    assert len(ds.rec) == 2


@pytest.mark.parametrize("flow_rows, ok", [(1, True), (2, False), (3, False), (4, True), (6, True)])
def test_det_flow_rows(flow_rows, ok):
    pk = _det_pack(flow_rows=flow_rows)
    ds = DetS(pk, [0, 0, 0])
    if not ok:
        with pytest.raises(ValueError):
            ds.step(_feat(0))
        return
    rows, _ = ds.step(_feat(0))
    x = (rows - pk.a["det_mu"]) / pk.a["det_sd"]
    fo = pk.s_dflow.fn(pk.s_dflow.feeds[0])[0].reshape(-1, 2)
    want = np.broadcast_to(fo[:C], (C, 2)) if flow_rows > 1 else np.broadcast_to(fo, (C, 2))
    np.testing.assert_allclose(x[:, FLOW_DIMS], want, rtol=1e-6)


def test_det_refusals():
    pk = _det_pack()
    ds = DetS(pk, [0, 0, 0])
    with pytest.raises(ValueError, match="feat4"):
        ds.step(np.zeros((1, 3, 768)))  # would broadcast into the window
    assert ds.feats == [] and pk.s_det.feeds == []
    pk.s_det = _Sess(lambda f: [np.zeros((1, C, 3), np.float32)])
    with pytest.raises(ValueError):
        ds.step(_feat(0))
    for missing in ("det_mu", "det_sd", "det_id_mu", "det_id_sd"):
        pk = _det_pack()
        del pk.a[missing]
        with pytest.raises(KeyError, match=missing):
            DetS(pk, [0, 0, 0])


# ---------------------------------------------------------------------------- head model

HEAD = {"p": 3, "nk": 1, "S": 5, "D": 4, "pf": 2, "nkf": 2, "ncode": 4, "Lc": 3, "eps": 0.01,
        "hid_shape": [1, 2, 3]}
L_ID = 129


def _ctx(feeds):
    s = (
        float(feeds["f"].astype(np.float64).sum()) * 1e-5
        + float(feeds["hh"].sum()) * 1e-2
        + float(feeds["shist"].sum()) * 0.3
        - float(feeds["fhist"].sum()) * 0.2
        + float(feeds["lprev"][0, 0]) * 0.05
        + float(feeds["tok"][0, 0]) * 0.01
        + float(feeds["idt"].sum()) * 1e-3
        + float(feeds["hid"].sum()) * 0.1
        + float(feeds["pose_deg"].sum()) * 1e-3
        + float(feeds["k0"][0])
    )
    g = np.array([[math.sin(s), math.cos(s)]], np.float32)
    hid = np.tanh(feeds["hid"] + np.float32(s * 0.1)).astype(np.float32)
    pr = np.array([[1.0, 2.0 + math.sin(s), 0.5, 1.5]], np.float32)
    return [g, hid, pr]


def _draw(feeds):
    g, x0 = feeds["g"].astype(np.float64), feeds["x0"].astype(np.float64)
    c = float(feeds["code"][0]) * 0.01 + float(feeds["u"][0]) * 0.1 + float(feeds["lpn"][0]) * 1e-3
    # Four points' deltas each; the model uses the first nkf and nk of them.
    z = np.resize(np.tanh(x0[0, 1:]), 24)
    dfa = (z[:12].reshape(1, 4, 3) * 0.1 + g.sum() * 0.05 + c).astype(np.float32)
    dsl = (z[12:].reshape(1, 4, 3) * 0.2 + g[0, 0] * 0.1 - c).astype(np.float32)
    lk = np.array([[math.log(0.02) + 0.5 * math.sin(float(x0[0, 0]))]], np.float32)
    return [dfa, dsl, lk]


def _head_pack(**head):
    h = dict(HEAD, **head)
    a = {
        "h2l_id_mu": np.linspace(-1, 1, L_ID),
        "h2l_id_sd": np.linspace(0.5, 1.5, L_ID),
        "h2l_l_mu": np.array([-4.0]),
        "h2l_l_sd": np.float64(2.0),
    }
    return SimpleNamespace(h=h, a=a, s_hctx=_Sess(_ctx), s_hdraw=_Sess(_draw))


def _idv():
    return np.random.default_rng(3).normal(size=L_ID)


def _run_head(n, pk=None, seed=1, **kw):
    pk = pk or _head_pack()
    hl = HeadL(pk, _idv(), NumpyNoise(seed), **kw)
    rows = [hl.step(_feat(k % 5), np.full((1, 4), k, np.float32)) for k in range(n)]
    return hl, np.concatenate(rows)


class _Spy:
    def __init__(self, inner):
        self.inner, self.calls = inner, []

    def code(self, pr):
        self.calls.append("code")
        return self.inner.code(pr)

    def u(self):
        self.calls.append("u")
        return self.inner.u()

    def x0(self, n):
        self.calls.append(("x0", n))
        return self.inner.x0(n)


def test_head_construction_fields():
    pk = _head_pack(p=3.7, S="5")
    v = _idv()
    hl = HeadL(pk, list(v), NumpyNoise(0))
    assert (hl.p, hl.nk, hl.S, hl.D, hl.pf, hl.nkf, hl.ncode, hl.Lc) == (3, 1, 5, 4, 2, 2, 4, 3)
    v32 = v.astype(np.float32)[None]
    want = (v32 - pk.a["h2l_id_mu"].astype(np.float32)) / pk.a["h2l_id_sd"].astype(np.float32)
    assert hl.idt.dtype == np.float32 and hl.idt.shape == (1, L_ID)
    np.testing.assert_array_equal(hl.idt, want)
    np.testing.assert_array_equal(hl.pose_deg, v32[:, 126:129])
    assert hl.cps.shape == (1, 3 + 1024 + 5, 3) and hl.cpf.shape == (1, 2 + 2 * 1024 + 5, 3)
    assert hl.lprev == np.float32(math.log(0.01)) and hl.lprev.dtype == np.float32
    assert hl.hid.shape == (1, 2, 3) and not hl.hid.any()
    assert (hl.code, hl.k, hl.kb, hl.nx0) == (0, 0, 0, 1 + 6 + 3)


def test_head_first_steps_feeds_and_noise_order():
    pk = _head_pack()
    spy = _Spy(NumpyNoise(8))
    hl = HeadL(pk, _idv(), spy)
    r0 = hl.step(_feat(0), np.arange(4, dtype=np.float64).reshape(2, 2))
    assert r0.dtype == np.float64 and r0.shape == (C, 3)
    f0 = pk.s_hctx.feeds[0]
    assert list(f0) == ["f", "hh", "shist", "fhist", "lprev", "tok", "idt", "hid", "pose_deg", "k0"]
    assert f0["f"].shape == (1, 1, C, 3, 768) and f0["f"].dtype == np.float32
    np.testing.assert_array_equal(f0["hh"], np.float32([[[0, 1, 2, 3]]]))
    assert f0["shist"].shape == f0["fhist"].shape == (1, 1, 5, 3)
    assert not f0["shist"].any() and not f0["fhist"].any()
    assert f0["lprev"].tolist() == [[np.float32(math.log(0.01))]]
    assert f0["tok"].dtype == np.int64 and f0["tok"].tolist() == [[0]]
    assert f0["k0"].tolist() == [1.0] and f0["k0"].dtype == np.float32
    d0 = pk.s_hdraw.feeds[0]
    assert list(d0) == ["g", "code", "u", "x0", "lpn"]
    assert d0["code"].dtype == np.int64 and d0["code"].shape == (1,)
    lpn = (np.float32(math.log(0.01)) - np.float32(-4.0)) / np.float32(2.0)
    assert d0["lpn"].dtype == np.float32 and d0["lpn"][0] == lpn
    # The noise: code (token 0 draws), u, x0 - the code drawn from the context's pr.
    assert spy.calls == ["code", "u", ("x0", 10)]
    ref = NumpyNoise(8)
    assert d0["code"][0] == ref.code(_ctx(f0)[2])
    assert d0["u"][0] == ref.u()[0]
    np.testing.assert_array_equal(d0["x0"], ref.x0(10))

    hl.step(_feat(1), np.zeros(4))
    f1 = pk.s_hctx.feeds[1]
    assert f1["k0"].tolist() == [0.0] and f1["tok"].tolist() == [[1]]
    np.testing.assert_array_equal(f1["hid"], _ctx(f0)[1])
    dfa, dsl, lk = _draw(d0)
    # Histories end with the points appended by token 0, cumulative from zero.
    np.testing.assert_array_equal(f1["shist"][0, 0, -1], dsl[0, 0])
    np.testing.assert_array_equal(f1["fhist"][0, 0, -2], dfa[0, 0])
    np.testing.assert_array_equal(f1["fhist"][0, 0, -1], dfa[0, 0] + dfa[0, 1])
    assert not f1["shist"][0, 0, :-1].any() and not f1["fhist"][0, 0, :-2].any()
    assert f1["lprev"][0, 0] == lk[0, 0]
    assert spy.calls[3:] == ["u", ("x0", 10)]  # token 1 draws no code


@pytest.mark.parametrize("ncode, Lc, n, codes", [(0, 3, 7, 0), (4, 1, 7, 7), (4, 3, 7, 3)])
def test_head_code_schedule(ncode, Lc, n, codes):
    spy = _Spy(NumpyNoise(2))
    hl = HeadL(_head_pack(ncode=ncode, Lc=Lc), _idv(), spy)
    for k in range(n):
        hl.step(_feat(k), np.zeros(4))
    assert spy.calls.count("code") == codes
    assert spy.calls.count("u") == n and spy.calls.count(("x0", 10)) == n
    if ncode == 0:
        assert hl.code == 0


def _reference_rows(pk, n):
    # Control points of both splines kept whole, cumulative from p (pf) zero points; each
    # frame the sum of the B-spline weights of the p + 1 points from its knot on.
    h = pk.h
    p, nk, D, pf, nkf, S = h["p"], h["nk"], h["D"], h["pf"], h["nkf"], h["S"]
    slow, fast = [np.zeros(3, np.float32)] * (S + p), [np.zeros(3, np.float32)] * (S + pf)
    out = []
    for k in range(n):
        dfa, dsl, _ = _draw(pk.s_hdraw.feeds[k])
        for i in range(nk):
            slow.append(slow[-1] + dsl[0, i])
        for i in range(nkf):
            fast.append(fast[-1] + dfa[0, i])
        rows = np.zeros((C, 3))
        for pts, deg, Dk in ((slow, p, D), (fast, pf, C // nkf)):
            for r in range(C):
                t = C * k + r
                w = bweights((t % Dk) / Dk, deg)
                rows[r] += sum(w[i] * np.float64(pts[S + t // Dk + i]) for i in range(deg + 1))
        out.append(rows)
    return np.concatenate(out)


@pytest.mark.parametrize(
    "head", [{}, {"p": 1, "nk": 2, "D": 2, "pf": 0, "nkf": 1}, {"D": 5, "pf": 4, "nkf": 4}]
)
def test_head_rows_are_the_two_splines(head):
    # The pack's own layout, others with knots of 2 frames and a degree-0 fast spline, and one
    # whose knots drift against the tokens (5 frames), so frames fall at every phase.
    hl, rows = _run_head(12, pk=_head_pack(**head))
    np.testing.assert_array_equal(rows, _reference_rows(hl.pk, 12))
    assert rows.dtype == np.float64 and hl.k == 12 and hl.kb == 0


@pytest.mark.parametrize(
    "cap, keep, first, every",
    [(1024, 64, None, None), (8, 3, 7, 4), (6, 5, 6, 1), (5, 0, 4, 4)],
)
def test_head_compaction_changes_nothing(cap, keep, first, every):
    n = 30
    ref_hl, ref = _run_head(n, cap_tokens=10_000, keep_tokens=64)
    pk = _head_pack()
    hl = HeadL(pk, _idv(), NumpyNoise(1), cap_tokens=cap, keep_tokens=keep)
    kbs, rows = [], []
    for k in range(n):
        rows.append(hl.step(_feat(k % 5), np.full((1, 4), k, np.float32)))
        kbs.append(hl.kb)
    np.testing.assert_array_equal(np.concatenate(rows), ref)
    for a, b in zip(pk.s_hctx.feeds, ref_hl.pk.s_hctx.feeds):
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])
    if first is None:
        assert kbs[-1] == 0
    else:
        assert kbs[first - 1] == 0 and kbs[first] == first - keep
        starts = [k for k in range(1, n) if kbs[k] != kbs[k - 1]]
        assert starts[0] == first and all(b - a == every for a, b in zip(starts, starts[1:]))
        assert hl.k - hl.kb <= cap


def test_head_default_compaction_step():
    pk = _head_pack(ncode=0)

    class Zeros:
        def code(self, pr):
            raise AssertionError

        def u(self):
            return np.zeros(1, np.float32)

        def x0(self, n):
            return np.zeros((1, n), np.float32)

    hl = HeadL(pk, _idv(), Zeros())
    for k in range(1023):
        hl.step(_feat(0), np.zeros(4))
    assert hl.kb == 0
    hl.step(_feat(0), np.zeros(4))
    assert hl.kb == 959 and hl.k - hl.kb == 65


@pytest.mark.parametrize("cap, keep", [(64, 64), (64, 100), (64, -1), (1, 1), (0, 0)])
def test_head_refuses_keep_outside_the_buffer(cap, keep):
    with pytest.raises(ValueError, match="keep_tokens"):
        HeadL(_head_pack(), _idv(), NumpyNoise(0), cap_tokens=cap, keep_tokens=keep)


def test_head_refusals():
    for bad in (0.0, -1.0):
        with pytest.raises(ValueError, match="eps"):
            HeadL(_head_pack(eps=bad), _idv(), NumpyNoise(0))
    pk = _head_pack()
    del pk.h["Lc"]
    with pytest.raises(KeyError):
        HeadL(pk, _idv(), NumpyNoise(0))
    pk = _head_pack()
    del pk.a["h2l_l_sd"]
    with pytest.raises(KeyError):
        HeadL(pk, _idv(), NumpyNoise(0))
    hl = HeadL(_head_pack(), _idv(), NumpyNoise(0))
    with pytest.raises(ValueError):
        hl.step(np.zeros((C, 3, 767)), np.zeros(4))
    assert hl.k == 0
    # A replay that runs out fails the step; k does not advance.
    rec = RecNoise({"code": [1], "u": [0.5], "x0": [np.zeros(10)]})
    hl = HeadL(_head_pack(), _idv(), rec)
    hl.step(_feat(0), np.zeros(4))
    with pytest.raises(IndexError):
        hl.step(_feat(1), np.zeros(4))
    assert hl.k == 1
