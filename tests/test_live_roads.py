"""End to end: speech pushed into a live session on a real runtime comes back, sample for sample and
in order, in the frames of run(); every road of the producer runs here on a real runtime:
streaming and compose (solvane-1 fixture, solvane-2 avatar), the second-generation tail drain in
both modes (solvane-2), and the mirovex-2 playout clock (a real bundle driven through its host)."""

import asyncio

import numpy as np
import pytest

from velmoria._avatar import AsyncAvatar

from tools import avatars
from tools.signals import speech_like
from tests.live_fakes import check_carried, converse, is_speech

# (width, height) of the compose roads: not the models' own sizes
COMPOSE = (96, 72)


def speech(seconds, seed):
    """Speech-like 16-bit samples at 16 kHz (never -32768, which the frames' scaling clips)."""
    x = speech_like(int(round(seconds * 16000)), seed=seed)
    return np.trunc(x * np.float32(32767)).astype(np.int16)


def session_run(model_path, body, *, output_size=None, timeout=120.0):
    async def main():
        avatar = await AsyncAvatar.create(model_path=model_path, output_size=output_size)
        try:
            return await body(avatar)
        finally:
            await avatar.shutdown()
    return asyncio.run(asyncio.wait_for(main(), timeout))


# -- solvane-1 fixture ----------------------------------------------------------------------------

@pytest.mark.parametrize("output_size", [None, COMPOSE], ids=["streaming", "compose"])
def test_solvane1_carries_back_every_sample(tmp_path, output_size):
    path = avatars.write_fixture(tmp_path / "face.slv", width=64, height=48, spt=640)
    utts = [speech(1.3, 1), speech(0.45, 2), speech(2.0, 3)]

    async def body(avatar):
        assert avatar._is_v2_stream() is False and avatar._is_m2_stream() is False
        return await converse(avatar, utts, chunk=333)
    per = session_run(path, body, output_size=output_size)
    check_carried(per, utts, 640, output_size or (64, 48))
    # the mouth follows the speech: loud ticks and silent ones do not share one picture
    pics = {f.bgr_image.tobytes() for f in per[2] if is_speech(f)}
    assert len(pics) > 1


# -- solvane-2 avatar: second-generation tail drain ------------------------------------------------

@pytest.mark.parametrize("output_size", [None, COMPOSE], ids=["streaming", "compose"])
def test_solvane2_drains_the_tail_and_carries_back_every_sample(tmp_path, output_size):
    path = avatars.make_solvane2(tmp_path, width=64, height=48)
    utts = [speech(1.1, 4), speech(0.3, 5)]

    async def body(avatar):
        assert avatar._is_v2_stream() is True
        rt = avatar._runtime
        per = await converse(avatar, utts, chunk=640)
        assert avatar._runtime is rt  # one runtime for the session
        return per, avatar.samples_per_tick
    per, spt = session_run(path, body, output_size=output_size)
    check_carried(per, utts, spt, output_size)
    for frames in per:
        # the drain marks no frame; the marker after it closes the utterance
        assert not any(f.end_of_speech for f in frames[:-1])
        marker = frames[-1]
        assert marker.bgr_image is None and marker.audio_chunk is None
        assert marker.frame_index == len(frames) - 1


# -- mirovex-2 bundle: the playout clock ---------------------------------------------------------

def test_mirovex2_clock_paces_and_carries_back_every_sample(m2_bundle):
    utts = [speech(2.3, 6), speech(0.7, 7)]

    async def body(avatar):
        assert avatar._is_m2_stream() and avatar.fps == 20 and avatar.samples_per_tick == 800
        loop = asyncio.get_running_loop()
        times = []
        real = avatar._out_queue.get

        async def timed_get():
            item = await real()
            times.append((loop.time(), item))
            return item
        avatar._out_queue.get = timed_get
        per = await converse(avatar, utts, chunk=320, pace=0.005, timeout=90)
        return per, times
    per, times = session_run(m2_bundle, body, timeout=150)
    check_carried(per, utts, 800)
    # the clock releases the speech one picture per 50 ms slot
    t_speech = [t for t, f in times if getattr(f, "source_message_id", None) is not None
                and f.bgr_image is not None]
    gaps = np.diff(t_speech)
    assert np.median(gaps) == pytest.approx(0.05, abs=0.01)


def test_mirovex2_long_push_is_fed_in_slices(m2_bundle):
    """4 s handed over in one push reach the renderer 25600 samples at a time, and the first
    slice's frames are out before the last slice is fed."""
    utts = [speech(4.0, 11)]

    async def body(avatar):
        rt = avatar._runtime
        pushes, log = [], []
        real_push, real_emit = rt.push_audio, avatar._emit_out

        def push(samples):
            pushes.append(len(samples))
            log.append("push")
            return real_push(samples)

        async def emit_out(item):
            log.append("frame")
            await real_emit(item)
        rt.push_audio = push
        avatar._emit_out = emit_out
        per = await converse(avatar, utts, chunk=64000, timeout=90)
        return per, pushes, log
    per, pushes, log = session_run(m2_bundle, body, timeout=150)
    check_carried(per, utts, 800)
    assert pushes[:3] == [25600, 25600, 12800]
    assert "frame" in log[:log.index("push", log.index("push") + 1)]


def test_mirovex2_compose_mode_drains_at_the_output_size(m2_bundle):
    utts = [speech(1.2, 8)]

    async def body(avatar):
        assert not avatar._is_m2_stream() and avatar._is_v2_stream()
        return await converse(avatar, utts, chunk=800, timeout=90)
    per = session_run(m2_bundle, body, output_size=COMPOSE, timeout=150)
    check_carried(per, utts, 800, COMPOSE)


# -- barge-in on a real runtime ----------------------------------------------------------------

def test_barge_in_then_the_next_utterance_comes_back_whole(tmp_path):
    path = avatars.write_fixture(tmp_path / "face.slv", spt=640)
    first, second = speech(3.0, 9), speech(0.8, 10)

    async def body(avatar):
        async def push(pcm):
            for i in range(0, len(pcm), 640):
                await avatar.push_audio(pcm[i:i + 640].tobytes(), 16000,
                                        last_chunk=i + 640 >= len(pcm))
        old_ids, frames = set(), []
        it = avatar.run().__aiter__()
        await push(first)
        while len(frames) < 10:
            f = await asyncio.wait_for(it.__anext__(), 5)
            if is_speech(f):
                frames.append(f)
                old_ids.add(f.source_message_id)
        avatar.interrupt()
        await push(second)
        after = []
        while True:
            f = await asyncio.wait_for(it.__anext__(), 5)
            if f.source_message_id is None:
                continue
            after.append(f)
            if f.end_of_speech and f.source_message_id not in old_ids:
                break
        await it.aclose()
        return old_ids, after
    old_ids, after = session_run(path, body)
    stale = [f for f in after if f.source_message_id in old_ids]
    assert not stale
    new = [f for f in after if f.source_message_id not in old_ids]
    check_carried([new], [second], 640, (64, 48))


# -- compose mode: an utterance that starts like the ended one before it -------------------------

@pytest.mark.parametrize("kind, first, second", [("solvane2", 6400, 32000), ("mirovex2", 8000, 48000)])
def test_compose_takes_a_longer_utterance_that_matches_the_ended_one_as_new(tmp_path, m2_bundle, kind,
                                                                            first, second):
    """Two silent utterances: the second begins and runs on exactly like the first and its
    padding, yet it is a new utterance with all its own frames."""
    path = avatars.make_solvane2(tmp_path, width=64, height=48) if kind == "solvane2" else m2_bundle
    utts = [np.zeros(first, np.int16), np.zeros(second, np.int16)]
    spt = 640 if kind == "solvane2" else 800

    async def body(avatar):
        assert avatar.samples_per_tick == spt
        return await converse(avatar, utts, chunk=64000, timeout=90)
    per = session_run(path, body, output_size=COMPOSE, timeout=150)
    check_carried(per, utts, spt, COMPOSE)
