"""The live session end to end on real runtimes: pushed speech comes back, sample for sample and
in order, in frames whose pictures match their audio."""

import asyncio
import threading

import numpy as np
import pytest

from velmoria import _core
from velmoria._avatar import AsyncAvatar
from tools.avatars import write_fixture
from tests.live_fakes import pcm16, run, until

SHAPES = 4


@pytest.fixture
def fixture_path(tmp_path):
    return write_fixture(tmp_path / "face.slv", width=40, height=30, shapes=SHAPES, spt=640)


def expected_shape(tick_i16):
    """Which fixture picture a tick of audio selects: the default encoder's loudness (RMS x 4,
    full at 1) picks one of the mouth shapes, whose pictures carry their number + 1 in channel 0."""
    x = tick_i16.astype(np.float64) / 32767.0
    level = min(1.0, float(np.sqrt(np.mean(x * x))) * 4.0)
    return 1 + int(round(level * (SHAPES - 1)))


def speech(n, seed):
    """Noise whose loudness varies from tick to tick, so the pictures differ."""
    env = np.repeat(np.random.default_rng(seed).uniform(0.0, 0.4, n // 640 + 1), 640)[:n]
    return (np.random.default_rng(seed + 1).uniform(-1, 1, n) * env * 32767).astype(np.int16)


async def collect_utterance(av, frames, n_markers=1):
    """Read run() into `frames` until `n_markers` frames closing an utterance have come."""
    async for f in av.run():
        frames.append(f)
        if f.end_of_speech and sum(g.end_of_speech for g in frames) >= n_markers:
            return


@pytest.mark.parametrize("size", [None, (80, 60)])
@pytest.mark.parametrize("chunk", [320, 1000, 16000])
def test_speech_comes_back_in_order_with_its_pictures(fixture_path, size, chunk):
    async def main():
        av = await AsyncAvatar.create(model_path=fixture_path, output_size=size,
                                      output_buffer_size=0)
        frames = []
        reader = asyncio.ensure_future(collect_utterance(av, frames, 2))
        utts = [speech(16000 + 123, 1), speech(5000, 2)]
        for u in utts:
            for i in range(0, u.size, chunk):
                await av.push_audio(u[i:i + chunk].tobytes(), 16000, last_chunk=False)
            await av.flush()
        await asyncio.wait_for(reader, 20.0)
        spoken = [f for f in frames if f.source_message_id is not None and f.audio_chunk]
        ids = list(dict.fromkeys(f.source_message_id for f in spoken))
        assert len(ids) == 2
        for mid, u in zip(ids, utts):
            fs = [f for f in spoken if f.source_message_id == mid]
            assert [f.frame_index for f in fs] == list(range(len(fs)))
            back = np.concatenate([f.audio_chunk.data for f in fs])
            assert back.size == -(-u.size // 640) * 640
            np.testing.assert_array_equal(back[:u.size], u)
            assert not back[u.size:].any()
            want = (size[1], size[0], 3) if size else (30, 40, 3)
            assert all(f.bgr_image.shape == want and f.bgr_image.dtype == np.uint8 for f in fs)
            assert [int(f.bgr_image[0, 0, 0]) for f in fs] == [
                expected_shape(back[i * 640:(i + 1) * 640]) for i in range(len(fs))]
            closing = [f for f in frames if f.end_of_speech and (f.source_message_id == mid)]
            assert len(closing) == 1
        await av.shutdown()
    run(main(), 30.0)


def test_resampled_speech_and_barge_in(fixture_path):
    async def main():
        av = await AsyncAvatar.create(model_path=fixture_path, output_size=None)
        frames = []
        reader = asyncio.ensure_future(collect_utterance(av, frames, 1))
        first = speech(48000 * 3, 3)
        for i in range(0, first.size, 960):
            await av.push_audio(first[i:i + 960].tobytes(), 48000, last_chunk=False)
        await until(lambda: sum(1 for f in frames if f.source_message_id) > 5)
        rt = av._runtime
        av.interrupt()
        await until(lambda: not av._interrupt_event.is_set())
        assert av._runtime is not rt
        n = len(frames)
        second = speech(3 * 640, 4)
        await av.push_audio(second.tobytes(), 16000)
        await asyncio.wait_for(reader, 10.0)
        new = [f for f in frames[n:] if f.source_message_id and f.audio_chunk is not None]
        np.testing.assert_array_equal(np.concatenate([f.audio_chunk.data for f in new]), second)
        old = [f for f in frames[:n] if f.source_message_id and f.audio_chunk is not None]
        # 48 kHz chunks of 960 samples become 320 samples each, re-quantised like 16-bit input
        x = first[:len(old) * 640 * 3].astype(np.float32) / np.float32(32767)
        ref = []
        for i in range(0, x.size, 960):
            c = x[i:i + 960]
            pos = np.linspace(0, 1, 320, endpoint=False)
            ref.append((np.interp(pos, np.linspace(0, 1, c.size, endpoint=False), c)
                        .astype(np.float32) * 32767).astype(np.int16))
        ref = np.concatenate(ref)
        got = np.concatenate([f.audio_chunk.data for f in old])
        np.testing.assert_array_equal(got, ref[:got.size])
        await av.shutdown()
    run(main(), 30.0)


def test_first_frame_and_resting_frames_of_a_real_runtime(fixture_path):
    async def main():
        av = await AsyncAvatar.create(model_path=fixture_path, output_size=None)
        first = av.get_first_frame()
        assert first.shape == (30, 40, 3) and int(first[0, 0, 0]) == 0
        it = av.run()
        rest = await asyncio.wait_for(it.__anext__(), 2.0)  # idle: resting frames at the rate
        assert rest.source_message_id is None and int(rest.bgr_image[0, 0, 0]) == 0
        assert rest.audio_chunk.data.size == 640 and not rest.audio_chunk.data.any()
        await it.aclose()
        await av.shutdown()
    run(main())


def test_cleanup_waits_for_a_real_render_in_progress(fixture_path):
    entered, release = threading.Event(), threading.Event()
    previous = _core.audio_encoder()

    def slow_encoder(samples):
        entered.set()
        release.wait(5)
        return _core.rms_encoder(samples)

    async def main():
        _core.register_audio_encoder(slow_encoder)
        av = await AsyncAvatar.create(model_path=fixture_path, output_size=None)
        rt = av._runtime
        closed = []
        real_close = rt.close
        rt.close = lambda: (closed.append(release.is_set()), real_close())
        reader = asyncio.ensure_future(collect_utterance(av, []))
        await av.push_audio(pcm16(640 * 8).tobytes(), 16000)
        await until(entered.is_set)  # pull_frame renders on the engine thread
        threading.Timer(0.2, release.set).start()
        av.cleanup()
        assert closed == [True] and av._runtime is None
        await asyncio.wait_for(reader, 2.0)

    try:
        run(main())
    finally:
        _core.register_audio_encoder(previous or _core.rms_encoder)


# -- second-generation runtimes -------------------------------------------------------------------

def test_set_model_across_engine_kinds(fixture_path, m2_bundle, tmp_path):
    """A streaming solvane-1 session swaps to a mirovex-2 bundle and is then an m2 stream with its
    playout clock; a bundle that fails to load leaves it on mirovex-2, model and road alike."""
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "manifest.json").write_text('{"engine": "mirovex2"}')

    async def main():
        av = await AsyncAvatar.create(model_path=fixture_path, output_size=None)
        it = av.run()
        await asyncio.wait_for(it.__anext__(), 2.0)  # streaming (a resting frame)
        await av.set_model(m2_bundle)
        assert not av._running and av._engine_id == "mirovex2"
        assert av._is_m2_stream() and av.fps == 20 and av.samples_per_tick == 800
        rt = av._runtime
        first = av.get_first_frame()
        assert first is rt.get_source_frame(0) and first.shape == (av.frame_height,
                                                                   av.frame_width, 3)
        with pytest.raises(Exception):
            await av.set_model(broken)
        assert av._engine_id == "mirovex2" and av._runtime is rt and av._is_m2_stream()
        frames = []
        reader = asyncio.ensure_future(collect_utterance(av, frames))
        await asyncio.sleep(0)
        u = pcm16(800 * 25, seed=7)
        await av.push_audio(u.tobytes(), 16000)
        await asyncio.wait_for(reader, 60.0)
        assert av._emitter_task.get_name() == "velmoria-m2-playout-clock"
        spoken = [f for f in frames if f.source_message_id and f.audio_chunk is not None
                  and f.bgr_image is not None]
        back = np.concatenate([f.audio_chunk.data for f in spoken])
        np.testing.assert_array_equal(back[:u.size], u)
        assert any(getattr(f, "_vl_resting", False) for f in frames)  # the clock's resting frames
        await av.shutdown()
        assert rt._stream._closed and av._runtime is None
    run(main(), 120.0)


def test_cleanup_waits_for_a_mirovex2_render_in_progress(m2_bundle):
    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=None)
        rt = av._runtime
        reader = asyncio.ensure_future(collect_utterance(av, []))
        await av.push_audio(pcm16(16000 * 3, seed=8).tobytes(), 16000)
        await until(lambda: av._engine_last is not None and not av._engine_last.done(), 30.0)
        call = av._engine_last
        av.cleanup()
        assert call.done() and rt._stream._closed and av._engine_executor is None
        await asyncio.wait_for(reader, 2.0)
    run(main(), 120.0)


def test_a_solvane2_session_keeps_its_runtime_across_a_barge_in(tmp_path):
    from tools import avatars

    path = avatars.make_solvane2(tmp_path, width=48, height=32)

    async def main():
        av = await AsyncAvatar.create(model_path=path, output_size=None)
        rt = av._runtime
        frames = []
        reader = asyncio.ensure_future(collect_utterance(av, frames))
        await av.push_audio(pcm16(16000 * 4, seed=9).tobytes(), 16000, last_chunk=False)
        await until(lambda: sum(1 for f in frames if f.source_message_id) > 3, 30.0)
        av.interrupt()
        await until(lambda: not av._interrupt_event.is_set())
        assert av._runtime is rt
        n = len(frames)
        u = pcm16(av.samples_per_tick * 6, seed=10)
        await av.push_audio(u.tobytes(), 16000)
        await asyncio.wait_for(reader, 30.0)
        new = [f for f in frames[n:] if f.source_message_id and f.audio_chunk is not None
               and f.bgr_image is not None]
        mid = new[-1].source_message_id
        back = np.concatenate([f.audio_chunk.data for f in new if f.source_message_id == mid])
        np.testing.assert_array_equal(back, u)
        await av.shutdown()
    run(main(), 60.0)


def test_mirovex2_utterances_leave_nothing_behind(m2_bundle):
    """Utterance after utterance with pauses, a mirovex-2 stream keeps nothing of the ones before:
    the session's queues, the clock's and the host runtime's books are empty between them, and the
    count of live objects does not grow with the number of utterances (each one makes dozens of
    frames and audio chunks, so keeping any of them for every frame would show)."""
    import gc

    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=None)
        ends = []

        async def reader():
            async for f in av.run():
                if f.end_of_speech:
                    ends.append(f.source_message_id)
        task = asyncio.ensure_future(reader())
        counts = []
        for k in range(7):
            await av.push_audio(pcm16(800 * 10, seed=k).tobytes(), 16000)
            await until(lambda: len(ends) > k, 30.0)
            st = av._runtime._stream
            await until(lambda: not (st._expect or st._records or st._eng._items.qsize()
                                     or av._in_queue.qsize() or av._playout.qsize()
                                     or av._out_queue.qsize()), 10.0)
            await asyncio.sleep(0.2)  # a pause: the clock rests
            gc.collect()
            counts.append(len(gc.get_objects()))
        assert counts[-1] - counts[2] < 20, counts
        task.cancel()
        await av.shutdown()
    run(main(), 120.0)
