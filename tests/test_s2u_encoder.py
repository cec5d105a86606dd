"""The audio block encoder: windows, frame positions, half-precision rounding and group means,
checked bit for bit against a plain step-by-step formulation over the same graphs."""

import math
import types

import numpy as np
import pytest

from tests.s2u_refs import zscore_reference
from tools.signals import Windowed, speech_like
from velmoria._s2u.host import Enc, EncPair, Pack


class Buf(Windowed):
    """The caller's audio buffer: the stream's samples, zeros outside them; records requests."""

    def __init__(self, sig):
        super().__init__(sig)
        self.calls = []

    def window(self, start, end):
        self.calls.append((start, end))
        return super().window(start, end)


@pytest.fixture(scope="module")
def pk(s2u_pack):
    return Pack(s2u_pack)


@pytest.fixture(scope="module")
def speech():
    return speech_like(16000 * 20, seed=4)


def _f16rt(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


def _position(b0, B, R, gi, f0=None):
    win_start = (b0 + B + R) * 640 - 32000
    if f0 is None:
        f0 = 0 if gi < 200 else (gi // 100 - 1) * 100
    return (f0 * 640 - win_start) / 80.0 + (gi - f0) * (1598 / 199)


def _reference(trunk, head, trunk_in, aud, b0, B, R):
    win_end = (b0 + B + R) * 640
    w = zscore_reference(aud.window(win_end - 32000, win_end))
    tr = trunk.run(None, {trunk_in: w[None]})[0][0].astype(np.float32)
    LT = tr.shape[1]
    x = np.zeros((B, 640), np.float32)
    for j in range(B):
        p = _position(b0, B, R, b0 + j)
        i0 = math.floor(p)
        al = p - i0
        i1 = min(i0 + 1, LT - 1)
        v = (1.0 - al) * tr[:, i0].astype(np.float64) + al * tr[:, i1].astype(np.float64)
        x[j] = _f16rt(v.astype(np.float32))
    emb = head.run(None, {"x": x})[0]
    out = []
    for j in range(B):
        e = _f16rt(emb[j])
        out.append(np.stack([e[a:b].mean(axis=0) for a, b in ((0, 4), (4, 8), (8, 12))]).astype(np.float16))
    return np.stack(out)


@pytest.mark.parametrize("b0, B, R", [(0, 4, 2), (0, 45, 5), (196, 4, 0), (198, 4, 5), (300, 8, 3),
                                      (433, 1, 0), (1000, 4, 7)])
def test_block_matches_the_stepwise_formulation(pk, speech, b0, B, R):
    got = Enc(pk).block(Buf(speech), b0, B, R)
    assert got.dtype == np.float16 and got.shape == (B, 3, 768)
    want = _reference(pk.s_trunk, pk.s_head, pk.trunk_in, Buf(speech), b0, B, R)
    np.testing.assert_array_equal(got, want)


def test_block_depends_on_the_audio_and_is_repeatable(pk, speech):
    enc = Enc(pk)
    a = enc.block(Buf(speech), 40, 4, 5)
    np.testing.assert_array_equal(a, enc.block(Buf(speech), 40, 4, 5))
    assert not np.array_equal(a, enc.block(Buf(speech[::-1].copy()), 40, 4, 5))


def test_enc_pair_encodes_like_the_pack_on_sessions_of_its_own(pk, speech):
    ep = EncPair(pk, threads=2)
    assert ep.s_trunk is not pk.s_trunk and ep.s_head is not pk.s_head
    assert (ep.trunk_in, ep.trunk_out) == (pk.trunk_in, pk.trunk_out)
    assert ep.s_trunk.get_session_options().intra_op_num_threads == 2
    np.testing.assert_array_equal(Enc(ep).block(Buf(speech), 123, 4, 5), Enc(pk).block(Buf(speech), 123, 4, 5))


def test_enc_pair_needs_both_graph_entries(pk):
    graphs = {k: v for k, v in pk.j["graphs"].items() if k != "enc_head"}
    fake = types.SimpleNamespace(root=pk.root, j={"graphs": graphs}, trunk_in="a", trunk_out="b")
    with pytest.raises(KeyError) as ei:
        EncPair(fake)
    assert ei.value.args == ("enc_head",)


# -- stand-in sessions: what the encoder feeds and how it reads the trunk ---------------------


class Trunk:
    def __init__(self, tr):
        self.tr = tr
        self.feeds = []

    def run(self, names, feeds):
        assert names == ["t_out"]
        self.feeds.append(feeds)
        return [self.tr[None]]


class Head:
    def __init__(self, rows=12, D=5):
        self.rows, self.D = rows, D
        self.x = None

    def run(self, names, feeds):
        assert names == ["emb"]
        self.x = feeds["x"].copy()
        B = len(self.x)
        base = self.x[:, :1, None] * np.arange(1, self.rows * self.D + 1, dtype=np.float32).reshape(1, self.rows, self.D)
        return [base / 7.0]


def _fake(LT=400, tr=None, rows=12):
    if tr is None:
        # Column t holds t / 1024 in every channel: exact in half precision.
        tr = np.tile(np.arange(LT, dtype=np.float32) / 1024, (640, 1))
    return types.SimpleNamespace(s_trunk=Trunk(tr), s_head=Head(rows), trunk_in="t_in", trunk_out="t_out")


def test_window_and_feeds():
    pk = _fake()
    aud = Buf(np.arange(40000, dtype=np.int16))
    Enc(pk).block(aud, 0, 4, 2)
    assert aud.calls == [(6 * 640 - 32000, 6 * 640)]
    (feeds,) = pk.s_trunk.feeds
    assert list(feeds) == ["t_in"]
    assert feeds["t_in"].shape == (1, 32000) and feeds["t_in"].dtype == np.float32
    np.testing.assert_array_equal(feeds["t_in"][0], zscore_reference(aud.window(6 * 640 - 32000, 6 * 640)))
    assert pk.s_head.x.shape == (4, 640) and pk.s_head.x.dtype == np.float32


def test_constant_window_normalises_to_zeros():
    pk = _fake()
    with np.errstate(all="raise"):
        Enc(pk).block(Buf(np.full(64000, 1000, np.int16)), 50, 4, 5)
    assert not pk.s_trunk.feeds[0]["t_in"].any()


def test_exact_positions_at_the_window_ends():
    rng = np.random.default_rng(0)
    tr = rng.standard_normal((640, 399)).astype(np.float32)
    pk = _fake(tr=tr)
    # Frame 0 of a block with b0 = 0 and B + R = 50 sits at position 0 exactly.
    Enc(pk).block(Buf(np.zeros(10)), 0, 10, 40)
    assert _position(0, 10, 40, 0) == 0.0
    np.testing.assert_array_equal(pk.s_head.x[0], _f16rt(tr[:, 0]))
    # The last frame of a block with R = 0 and gi - f0 = 199 sits at 398; its upper
    # neighbour is clamped to the last column (398 of 399).
    Enc(pk).block(Buf(np.zeros(10)), 196, 4, 0)
    assert _position(196, 4, 0, 199) == 398.0
    np.testing.assert_array_equal(pk.s_head.x[3], _f16rt(tr[:, 398]))


@pytest.mark.parametrize("gi, f0, wrong", [(199, 0, 100), (200, 100, 0), (299, 100, 200), (300, 200, 100),
                                           (1234, 1100, 1200)])
def test_clip_start_of_each_frame(gi, f0, wrong):
    pk = _fake()
    b0, B, R = gi - 2, 4, 5
    Enc(pk).block(Buf(np.zeros(10)), b0, B, R)
    seen = pk.s_head.x[2, 0] * 1024.0  # the position, to a quarter step
    assert abs(seen - _position(b0, B, R, gi, f0)) <= 0.25
    assert abs(seen - _position(b0, B, R, gi, wrong)) > 1.0


def test_positions_drift_by_sp8():
    # Within a block consecutive frames lie SP8 trunk steps apart (8 plus a 6/199 drift), as
    # seen through the column-index trunk.
    pk = _fake()
    Enc(pk).block(Buf(np.zeros(10)), 120, 40, 2)
    seen = pk.s_head.x[:, 0].astype(np.float64) * 1024.0
    want = np.array([_position(120, 40, 2, 120 + j) for j in range(40)])
    assert np.abs(seen - want).max() <= 0.25
    assert want[-1] - want[0] == pytest.approx(39 * 1598 / 199)


def test_group_means_are_float32_over_rounded_rows():
    pk = _fake(rows=14)
    got = Enc(pk).block(Buf(np.linspace(-1, 1, 64000)), 80, 3, 2)
    x = pk.s_head.x
    emb = pk.s_head.run(["emb"], {"x": x})[0]
    for j in range(3):
        e = emb[j].astype(np.float16).astype(np.float32)
        for g, (a, b) in enumerate(((0, 4), (4, 8), (8, 12))):
            acc = np.float32(0)
            for r in range(a, b):
                acc = acc + e[r]
            np.testing.assert_array_equal(got[j, g], (acc / np.float32(4)).astype(np.float16))


def test_b1_gives_one_frame(pk, speech):
    assert Enc(pk).block(Buf(speech), 7, 1, 0).shape == (1, 3, 768)


@pytest.mark.parametrize("b0, B, R", [(300, 46, 5), (300, 51, 0), (300, 0, 4), (300, -1, 4), (300, 4, -1),
                                      (0, 1, 50), (-1, 4, 46), (-400, 4, 5)])
def test_block_refuses_a_span_that_does_not_fit(b0, B, R):
    pk = _fake()
    aud = Buf(np.zeros(10))
    with pytest.raises(ValueError, match="needs b0 >= 0, B >= 1, R >= 0 and B \\+ R <= 50"):
        Enc(pk).block(aud, b0, B, R)
    assert aud.calls == [] and pk.s_trunk.feeds == []


def test_largest_span_reaches_the_window_start_exactly():
    # B + R = 50 at any b0 >= 0: the first frame's position is at or above 0, never wrapped.
    pk = _fake()
    for b0 in (0, 1, 150, 399, 1234):
        Enc(pk).block(Buf(np.zeros(10)), b0, 46, 4)
        p = _position(b0, 46, 4, b0)
        assert p >= 0.0
        assert abs(pk.s_head.x[0, 0] * 1024.0 - p) <= 0.25


def test_trunk_with_other_than_640_channels_fails():
    pk = _fake(tr=np.zeros((320, 400), np.float32))
    with pytest.raises(ValueError):
        Enc(pk).block(Buf(np.zeros(10)), 0, 4, 2)
