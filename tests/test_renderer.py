"""Renderer over the real model chain (generated LiteRT models): chunk schedule, frame
records and their indices, feed splits, flush, reset and the real-time factor."""

import numpy as np
import pytest

from tools import litert_gen
from velmoria._mirovex2 import _reelhost as R
from velmoria._mirovex2._host import render as _render

FRAME_BYTES = R.FH * R.FW * 3


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    p = litert_gen.write_combined(str(tmp_path_factory.mktemp("render_models") / "combined_litert.tflite"))
    return R.LitertChain(p, litert_gen.canon_latent(), 2)


@pytest.fixture(scope="module")
def speech():
    """Five seconds of speech-like audio: voiced tones under a syllable-rate envelope."""
    rng = np.random.default_rng(11)
    t = np.arange(5 * R.SR) / R.SR
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3.1 * t) ** 2
    x = env * (0.3 * np.sin(2 * np.pi * 140 * t) + 0.15 * np.sin(2 * np.pi * 410 * t))
    x += 0.02 * rng.standard_normal(t.size)
    return x.astype(np.float32)


def _take(records):
    return [(i, bytes(v)) for i, v in records]


def test_chunk0_records(chain, speech, monkeypatch):
    r = R.Renderer(chain)
    assert (r.ci, r.px_frame, r.fed_samples, r.rtf(), r.ready_chunks()) == (0, 3, 0, None, [])
    assert (R.Renderer._need(0), R.Renderer._need(1), R.Renderer._need(5)) == (25600, 44000, 146400)
    seen = []
    run_enc = chain.run_enc
    monkeypatch.setattr(chain, "run_enc", lambda tempo: seen.append(np.array(tempo)) or run_enc(tempo))

    r.feed(speech[:25599])
    assert r.ready_chunks() == []
    r.feed(speech[25599:25600])
    recs = r.ready_chunks()
    assert [i for i, _ in recs] == list(range(3, 25))
    assert recs[0][1] is recs[1][1]
    assert len({bytes(v) for _, v in recs}) > 1
    for _, v in recs:
        assert v.nbytes == FRAME_BYTES and v.readonly
        with pytest.raises(TypeError):
            v[0] = 1
    assert (r.ci, r.px_frame, r._c_n, r.buf_base) == (1, 25, 1, 0)
    # The encoder gets the stretched window times 3.0, in float32 and unclipped.
    win = np.zeros(R.WIN_SAMPLES, np.float32)
    win[:25600] = speech[:25600]
    want = R.tempo_wsola(win) * np.float32(3.0)
    assert want.dtype == np.float32 and np.abs(want).max() > 1.0
    np.testing.assert_array_equal(seen[0].ravel(), want)


def test_frames_do_not_depend_on_how_audio_was_split(chain, speech):
    audio = speech[:69600]
    rng = np.random.default_rng(3)
    irregular = np.cumsum(rng.integers(1, 6000, 40))
    splits = {
        "whole": [69600],
        "frames": list(range(800, 69600, 800)) + [69600],
        "irregular": sorted(set([1, 2, 3] + [int(c) for c in irregular if c < 69600] + [69600])),
    }
    results = {}
    for name, cuts in splits.items():
        r = R.Renderer(chain)
        out, lo = [], 0
        for hi in cuts:
            r.feed(audio[lo:hi])
            lo = hi
            out += _take(r.ready_chunks())
        assert (r.ci, r.buf_base, len(r.buf)) == (3, 51200, 69600 - 51200)
        results[name] = out
    ref = results.pop("whole")
    assert [i for i, _ in ref] == list(range(3, 89))
    for out in results.values():
        assert out == ref
    with pytest.raises(RuntimeError, match="^consumed audio context requested$"):
        r._window(2)


def test_state_after_two_chunks_and_the_history_they_carry(chain, speech, monkeypatch):
    r = R.Renderer(chain)
    toks, steps, decs = [], [], []
    run_tok, run_step, run_dec = chain.run_tok, chain.run_step, chain.run_dec_frames
    monkeypatch.setattr(chain, "run_tok", lambda f: toks.append(run_tok(f)) or toks[-1])
    monkeypatch.setattr(chain, "run_step", lambda h, a: steps.append((np.array(a), run_step(h, a))) or steps[-1][1])
    monkeypatch.setattr(chain, "run_dec_frames", lambda xs, n: decs.append(np.array(xs)) or run_dec(xs, n))
    r.feed(speech[:44000])
    recs = r.ready_chunks()
    assert [i for i, _ in recs] == list(range(3, 57))
    assert (r.ci, r.buf_base, r.px_frame, r._c_n) == (2, 25600, 57, 2)
    assert len(steps) == 6 + 8
    for j in range(6):
        np.testing.assert_array_equal(steps[j][0], toks[0][j])
    for j in range(8):
        np.testing.assert_array_equal(steps[6 + j][0], toks[1][6 + j])
    # The history ends with the last eight latents; chunk 1 decodes from chunk 0's last latent.
    for t in range(8):
        np.testing.assert_array_equal(r.hist[0, :, 8 + t], steps[6 + t][1])
    assert [len(x) for x in decs] == [21, 32]
    last0 = steps[5][1]
    for k in range(4):
        np.testing.assert_array_equal(decs[1][k, 16:32], last0)
    np.testing.assert_array_equal(decs[0][0, 16:32], steps[0][1])
    assert r.prev_lat is steps[-1][1]


@pytest.mark.parametrize(
    "fed, indices",
    [
        (0, range(3, 25)),
        (16800, range(3, 25)),
        (16801, range(3, 57)),
        (42400, range(3, 57)),
        (42401, range(3, 89)),
    ],
)
def test_flush_renders_what_the_fed_audio_needs(fed, indices, chain, speech):
    r = R.Renderer(chain)
    r.feed(speech[:fed])
    recs = r.ready_chunks() + r.flush_chunks()
    assert [i for i, _ in recs] == list(indices)
    assert r.flush_chunks() == []
    assert r.fed_samples == fed


def test_flush_completes_the_chunk_after_ready_ones_and_the_stream_goes_on(chain, speech):
    r = R.Renderer(chain)
    r.feed(speech[:32000])
    assert len(r.ready_chunks()) == 22
    flushed = r.flush_chunks()
    assert [i for i, _ in flushed] == list(range(25, 57))
    assert r.flush_chunks() == []
    # Audio fed after the flush continues the same stream.
    ref = R.Renderer(chain)
    ref.feed(np.concatenate([speech[:32000], np.zeros(12000, np.float32)]))
    expect = _take(ref.ready_chunks())
    assert _take(flushed) == expect[22:]


def test_reset_starts_a_new_stream(chain, speech):
    r = R.Renderer(chain)
    r.feed(speech[:25600])
    first = _take(r.ready_chunks())
    r.feed(speech[25600:44000])
    assert len(r.ready_chunks()) == 32
    r.reset()
    assert (r.ci, r.px_frame, r.fed_samples, r.buf_base, r.prev_lat, r.rtf()) == (0, 3, 0, 0, None, None)
    r.feed(speech[:25600])
    assert _take(r.ready_chunks()) == first


def test_rtf_stays_finite_when_chunks_take_no_measurable_time(chain, speech, monkeypatch):
    r = R.Renderer(chain)
    monkeypatch.setattr(_render.time, "perf_counter", lambda: 100.0)
    r.feed(speech[:25600])
    r.ready_chunks()
    rate = R.STEADY_PX / (r._c_wall / r._c_n)
    assert r.rtf() > 0 and np.isfinite(rate)
    r._c_wall, r._c_n = 1.2, 2
    assert r.rtf() == pytest.approx(0.375)


def test_failed_chunk_and_bad_feed_leave_the_stream_where_it_was(chain, speech, monkeypatch):
    r = R.Renderer(chain)
    r.feed(speech[:44000])
    with pytest.raises(ValueError, match="^one-dimensional PCM required$"):
        r.feed(np.ones((2, 5), np.float32))
    assert (r.fed_samples, len(r.buf)) == (44000, 44000)
    real, calls = chain.run_dec_frames, []

    def dec(xs, n):
        calls.append(n)
        if len(calls) == 2:
            raise RuntimeError("decoder failed")
        return real(xs, n)

    monkeypatch.setattr(chain, "run_dec_frames", dec)
    with pytest.raises(RuntimeError, match="^decoder failed$"):
        r.ready_chunks()
    # Chunk 0 completed (its records are lost with the call); chunk 1 is neither counted nor trimmed.
    assert (r.ci, r.px_frame, r._c_n, r.buf_base, r.fed_samples) == (1, 25, 1, 0, 44000)
    monkeypatch.setattr(chain, "run_dec_frames", real)
    assert [i for i, _ in r.ready_chunks()] == list(range(25, 57))


def test_colour_correction_reaches_every_frame(chain, speech, monkeypatch):
    monkeypatch.setenv("MIROVEX2_RGB_THREADS", "3")
    invert = R.ColorCorrect("lut", lut=np.tile(np.arange(255, -1, -1, dtype=np.uint8), (3, 1)))
    plain, corrected = R.Renderer(chain), R.Renderer(chain, invert)
    assert (corrected.cc, corrected.rgb_threads) == (invert, 3)
    for r in (plain, corrected):
        r.feed(speech[:25600])
    a, b = plain.ready_chunks(), corrected.ready_chunks()
    assert [i for i, _ in a] == [i for i, _ in b]
    for (_, x), (_, y) in zip(a, b):
        np.testing.assert_array_equal(255 - np.frombuffer(x, np.uint8), np.frombuffer(y, np.uint8))
