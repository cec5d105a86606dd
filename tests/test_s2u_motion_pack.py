"""Motion generation over a generated pack and identity: speech through the encoder into
detail rows, head rows, eye-model noise and bank choices, reproducible per seed and exactly
replayable."""

import numpy as np
import pytest

from tools import s2u_gen
from tools.signals import Windowed, speech_like
from velmoria._s2u.host import (
    AR2Noise,
    C,
    DetS,
    Enc,
    HeadL,
    Identity,
    NumpyNoise,
    Pack,
    RecNoise,
    Retr,
)

STEPS = 24


@pytest.fixture(scope="module")
def pk(s2u_pack):
    return Pack(s2u_pack)


@pytest.fixture(scope="module")
def idn(s2u_identity):
    return Identity(s2u_identity, None)


@pytest.fixture(scope="module")
def feats(pk):
    enc = Enc(pk)
    aud = Windowed(speech_like(STEPS * C * 640 + 5 * 640, seed=4))
    return [enc.block(aud, k * C, C, pk.R) for k in range(STEPS)]


class _Recorder:
    """Passes a source's draws on and keeps them as a recording."""

    def __init__(self, inner):
        self.inner = inner
        self.rec = {"code": [], "u": [], "x0": []}

    def code(self, pr):
        v = self.inner.code(pr)
        self.rec["code"].append(v)
        return v

    def u(self):
        v = self.inner.u()
        self.rec["u"].append(v.astype(np.float64))
        return v

    def x0(self, n):
        v = self.inner.x0(n)
        self.rec["x0"].append(v.ravel())
        return v


def _motion(pk, idn, feats, noise, det_noise=None, **head_kw):
    ds = DetS(pk, idn.idv, noise=det_noise)
    hl = HeadL(pk, np.concatenate([idn.idv, idn.pose]), noise, **head_kw)
    det, head = [], []
    for f in feats:
        rows, h = ds.step(f)
        det.append(rows)
        head.append(hl.step(f, h))
    return np.concatenate(det), np.concatenate(head)


def test_speech_to_motion_rows(pk, idn, feats):
    assert feats[0].shape == (C, 3, 768) and feats[0].dtype == np.float16
    det, head = _motion(pk, idn, feats, NumpyNoise(17))
    assert det.shape == (STEPS * C, pk.F) and det.dtype == np.float32
    assert head.shape == (STEPS * C, 3) and head.dtype == np.float64
    assert np.isfinite(det).all() and np.isfinite(head).all()
    # The mouth columns follow the speech; columns no model fills stay at the mean.
    filled = np.union1d(pk.det_dims, pk.flow_dims)
    assert det[:, pk.det_dims].std(axis=0).max() > 0
    rest = np.setdiff1d(np.arange(pk.F), filled)
    mu = np.broadcast_to(pk.a["det_mu"][rest], (len(det), len(rest)))
    np.testing.assert_array_equal(det[:, rest], mu)
    # The head moves, and smoothly: frame-to-frame steps well below the excursion.
    assert np.ptp(head, axis=0).max() > 0
    assert np.abs(np.diff(head, axis=0)).max() < np.ptp(head, axis=0).max()


def test_seeds_repeat_and_differ(pk, idn, feats):
    a = _motion(pk, idn, feats, NumpyNoise(5))
    b = _motion(pk, idn, feats, NumpyNoise(5))
    c = _motion(pk, idn, feats, NumpyNoise(6))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(a[0], c[0])  # detail flow noise is the sampler's own
    assert not np.array_equal(a[1], c[1])


def test_recorded_draws_replay_exactly(pk, idn, feats):
    rec = _Recorder(NumpyNoise(23))
    det, head = _motion(pk, idn, feats, rec)
    assert len(rec.rec["code"]) == -(-STEPS // pk.h["Lc"]) and len(rec.rec["x0"]) == STEPS
    flow = np.random.default_rng(0).standard_normal((STEPS, pk.flow_D))
    det2, head2 = _motion(pk, idn, feats, RecNoise(rec.rec), det_noise=list(flow))
    np.testing.assert_array_equal(det2, det)
    np.testing.assert_array_equal(head2, head)


@pytest.mark.parametrize("cap, keep", [(6, 2), (5, 4), (4, 0)])
def test_compaction_gives_the_same_rows(pk, idn, feats, cap, keep):
    _, ref = _motion(pk, idn, feats, NumpyNoise(9))
    _, got = _motion(pk, idn, feats, NumpyNoise(9), cap_tokens=cap, keep_tokens=keep)
    np.testing.assert_array_equal(got, ref)


def test_pack_without_flow_model(tmp_path, idn, feats):
    pk = Pack(s2u_gen.make_pack(tmp_path / "noflow", flow=False))
    assert pk.s_dflow is None
    rec = [np.zeros(4)]
    ds = DetS(pk, idn.idv, noise=rec)
    for f in feats[:3]:
        rows, h = ds.step(f)
        assert rows.shape == (C, pk.F)
    assert len(ds.rec) == 1


def test_eye_noise_from_the_pack(pk):
    res = pk.e3.res
    src = AR2Noise(res, 1234)
    got = np.concatenate([src.rows(t, t + C) for t in range(0, 400, C)])
    assert got.shape == (400, len(res["ar"]))
    np.testing.assert_array_equal(got, AR2Noise(res, 1234).rows(0, 400))


def test_bank_choice_follows_the_mouth(pk, idn):
    # The bank keys are the lip heights of the base frames; a query at a base frame's heights
    # retrieves it, and a query between two neighbours sticks with the earlier choice.
    r = Retr(idn)
    key = idn.bank_key
    assert r(key).tolist() == list(range(len(key)))
    r = Retr(idn)
    mid = 0.48 * key[2] + 0.52 * key[3]  # nearer entry 3, but within 1 / 0.85 of it
    assert r(np.stack([key[2], mid, key[3]])).tolist() == [2, 2, 3]
