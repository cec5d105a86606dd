"""The output iterator behind run() and picture-after-voice sync: order of delivery, due times,
the read a reader leaves behind, cancellation, and real LiveKit audio sources as sinks."""

import asyncio
import time
import types

import numpy as np
import pytest
from livekit import rtc

import velmoria._avatar as av_mod
from velmoria._avatar import AsyncAvatar
from velmoria._models import AudioChunk, VideoFrame
from tests.live_fakes import collect, pcm16, run, session, until

END = av_mod._STREAM_END
LEAD = av_mod._SYNC_LEAD_S


def bare(*queued, sync=None):
    """A session that counts as streaming, whose output queue the test fills itself: it holds
    `queued`; with `sync`, the session is synced to that sink."""
    av = session()
    av._running = True
    if sync is not None:
        av.sync_to(sync)
    for it in queued:
        av._out_queue.put_nowait(it)
    return av


def frame(i, *, picture=True, audio=True, n=640, eos=False, mid="m"):
    return VideoFrame(
        bgr_image=np.full((2, 2, 3), i, np.uint8) if picture else None,
        audio_chunk=AudioChunk(data=np.full(n, i, np.int16), sample_rate=16000) if audio else None,
        frame_index=i, source_message_id=mid, end_of_speech=eos)


def kind(f):
    return ("av" if f.bgr_image is not None and f.audio_chunk is not None
            else "v" if f.audio_chunk is not None else "p" if f.bgr_image is not None else "-")


async def nxt(it, timeout=2.0):
    return await asyncio.wait_for(it.__anext__(), timeout)


# -- plain path -----------------------------------------------------------------------------------

def test_plain_path_in_order_and_ends_at_the_marker():
    async def main():
        fs = [frame(i) for i in range(3)]
        av = bare(*fs, END, frame(9))
        got = [f async for f in av.run()]
        assert got == fs and all(a is b for a, b in zip(got, fs))
        assert av._out_queue.qsize() == 1  # what follows the marker stays
    run(main())


def test_an_error_item_is_raised_and_what_follows_stays():
    async def main():
        err = RuntimeError("render failed")
        av = bare(frame(0), err, END)
        got = []
        with pytest.raises(RuntimeError) as ei:
            async for f in av.run():
                got.append(f)
        assert ei.value is err and len(got) == 1 and av._out_queue.get_nowait() is END
        assert av._running  # a failure of production does not stop the session
    run(main())


# -- sync path ------------------------------------------------------------------------------------

def test_split_frames_and_due_times():
    async def main():
        reads = []

        def reader():
            reads.append(time.monotonic())
            return 0.1
        f = frame(3, eos=True)
        av = bare(f, sync=reader)
        it = av.run()
        voice = await nxt(it)
        assert (voice.bgr_image, voice.audio_chunk, voice.end_of_speech) == (None, f.audio_chunk, True)
        assert (voice.frame_index, voice.source_message_id) == (3, "m") and reads == []
        pic = await nxt(it)
        waited = time.monotonic() - reads[0]
        assert pic.bgr_image is f.bgr_image and pic.audio_chunk is None and not pic.end_of_speech
        assert (pic.frame_index, pic.source_message_id) == (3, "m")
        assert 0.1 - 0.04 - LEAD - 0.005 <= waited < 0.1 - 0.04 - LEAD + 0.03
        # a frame without picture or audio passes whole, also while pictures wait
        av._out_queue.put_nowait(frame(4))
        v4 = await nxt(it)
        av._out_queue.put_nowait(frame(5, picture=False))
        av._out_queue.put_nowait(frame(6, audio=False))
        assert [kind(await nxt(it)) for _ in range(2)] == ["v", "p"]
        assert kind(v4) == "v" and len(av._sync_pend) == 1
        await it.aclose()
    run(main())


@pytest.mark.parametrize("answer", [-1.0, "many", float("nan"), ZeroDivisionError("no sink"), None])
def test_a_reader_that_says_nothing_usable_counts_as_no_voice_queued(answer):
    async def main():
        def reader():
            if isinstance(answer, BaseException):
                raise answer
            return answer
        av = bare(frame(0), frame(1), sync=reader)
        it = av.run()
        t0 = time.monotonic()
        assert [kind(await nxt(it)) for _ in range(4)] == ["v", "p", "v", "p"]
        assert time.monotonic() - t0 < 0.05
        await it.aclose()
    run(main())


def test_the_marker_releases_waiting_pictures_at_their_times():
    async def main():
        av = bare(frame(0), frame(1), frame(2), END, sync=lambda: 0.3)
        t0 = time.monotonic()
        got = [(kind(f), f.frame_index, time.monotonic() - t0) async for f in av.run()]
        assert [(k, i) for k, i, _ in got] == [("v", 0), ("v", 1), ("v", 2), ("p", 0), ("p", 1),
                                                ("p", 2)]
        assert all(t < 0.05 for _, _, t in got[:3])
        due = 0.3 - 0.04 - LEAD
        assert all(due - 0.01 <= t < due + 0.05 for _, _, t in got[3:])
        assert not av._sync_pend
    run(main())


def test_sync_off_while_pictures_wait():
    async def main():
        av = bare(frame(0), sync=lambda: 0.15)
        it = av.run()
        assert kind(await nxt(it)) == "v"
        reading = asyncio.ensure_future(nxt(it))
        await until(lambda: len(av._sync_pend) == 1)
        t0 = time.monotonic()
        av.sync_to(None)
        av._out_queue.put_nowait(frame(1))
        f1 = await reading  # comes whole, before the waiting picture
        p0 = await nxt(it)
        assert kind(f1) == "av" and kind(p0) == "p" and p0.frame_index == 0
        assert time.monotonic() - t0 > 0.05
        av._out_queue.put_nowait(frame(2))
        assert kind(await nxt(it)) == "av"
        await it.aclose()
    run(main())


def test_a_read_left_out_when_sync_goes_off_is_not_lost():
    async def main():
        av = bare(frame(0), sync=lambda: 0.05)
        it = av.run()
        await nxt(it)
        await nxt(it)  # the picture, released on a time-out while a read is still out
        av.sync_to(None)
        later = asyncio.get_running_loop().call_later(0.05, av._out_queue.put_nowait, frame(7))
        f = await nxt(it)  # the plain path takes the read that is out
        assert f.frame_index == 7 and kind(f) == "av"
        later.cancel()
        await it.aclose()
    run(main())


def test_closing_right_after_the_voice_drops_its_picture():
    async def main():
        av = bare(frame(0), sync=lambda: 0.0)
        it = av.run()
        assert kind(await nxt(it)) == "v"
        await it.aclose()
        assert not av._sync_pend and av._running
    run(main())


def test_interrupt_drops_waiting_pictures():
    async def main():
        av = bare(frame(0), frame(1), sync=lambda: 5.0)
        it = av.run()
        assert [kind(await nxt(it)) for _ in range(2)] == ["v", "v"]
        reading = asyncio.ensure_future(nxt(it))
        await until(lambda: len(av._sync_pend) == 2)
        av.interrupt()
        assert not av._sync_pend
        av.sync_to(None)
        av._out_queue.put_nowait(frame(9))
        assert (await reading).frame_index == 9
        await it.aclose()
    run(main())


def test_closing_while_pictures_wait_keeps_them_for_the_next_iterator():
    async def main():
        av = bare(frame(0), sync=lambda: 0.2)
        it = av.run()
        await nxt(it)
        reading = asyncio.ensure_future(nxt(it))
        await until(lambda: len(av._sync_pend) == 1)
        reading.cancel()  # the consumer is cancelled: the session is stopped
        with pytest.raises(asyncio.CancelledError):
            await reading
        assert not av._running and len(av._sync_pend) == 1

        av = bare(frame(0), sync=lambda: 0.2)
        it = av.run()
        await nxt(it)
        av._out_queue.put_nowait(frame(1, picture=False))
        assert kind(await nxt(it)) == "v" and len(av._sync_pend) == 1
        await it.aclose()  # closing at a yield does not stop the session
        assert av._running and len(av._sync_pend) == 1
        av.sync_to(None)
        t0 = time.monotonic()
        it2 = av.run()
        p = await nxt(it2)
        assert kind(p) == "p" and p.frame_index == 0 and time.monotonic() - t0 > 0.05
        await it2.aclose()
    run(main())


def test_cancelling_the_consumer_stops_the_session_and_withdraws_its_read():
    async def main():
        av = session(output_size=None)
        av.sync_to(lambda: 0.0)
        got = []
        task = asyncio.ensure_future(collect(av, got))
        await until(lambda: got)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 6.0)
        assert not av._running and av._producer_task is None
        assert not av._out_queue._getters or all(g.done() for g in av._out_queue._getters)
        await av.shutdown()
    run(main())


def test_a_reader_at_a_picture_holds_nothing():
    """A reader that leaves the sync path at a picture has taken nothing more: what came while its
    consumer was busy goes to the next reader; barge-in (for frames), stop and cleanup clear the
    slot of items handed over."""
    async def main():
        av = bare(frame(0), sync=lambda: 0.0)
        it = av.run()
        assert kind(await nxt(it)) == "v"
        assert kind(await nxt(it)) == "p"  # released on a time-out: no read is left out
        av._out_queue.put_nowait(frame(1))
        await asyncio.sleep(0.01)  # frame 1 comes while the consumer is busy
        assert av._out_queue.qsize() == 1 and not av._out_slot
        await it.aclose()
        av.sync_to(None)
        av._out_queue.put_nowait(frame(2))
        it2 = av.run()
        assert [(await nxt(it2)).frame_index for _ in range(2)] == [1, 2]
        await it2.aclose()

        av._out_slot.append((0, frame(3)))
        av.interrupt()
        assert not av._out_slot
        av._out_slot.append((0, frame(4)))
        await av.stop()
        assert not av._out_slot
        av._running = True
        av._out_slot.append((0, frame(5)))
        av.cleanup()
        assert not av._out_slot
    run(main())


# -- sinks ----------------------------------------------------------------------------------------

class _Source:
    def __init__(self, q=0.5):
        self.queued_duration = q


def test_sync_to_sinks_and_refusals():
    src = _Source(0.25)
    runner = types.SimpleNamespace(av_sync=types.SimpleNamespace(_audio_source=src))
    plugin = types.SimpleNamespace(_avatar_runner=runner)
    half = types.SimpleNamespace(_avatar_runner=None, av_sync=types.SimpleNamespace(_audio_source=src))
    for sink in (plugin, runner, runner.av_sync, src, half):
        reader = av_mod._queued_reader(sink)
        src.queued_duration = 0.25
        assert reader() == 0.25
        src.queued_duration = 0.5
        assert reader() == 0.5  # read anew at every call

    def fn():
        return 0.125
    assert av_mod._queued_reader(fn) is fn

    class CallableSource:
        queued_duration = 0.75

        def __call__(self):
            raise AssertionError("not called")
    assert av_mod._queued_reader(CallableSource())() == 0.75

    av = AsyncAvatar()
    av.sync_to(fn)
    for bad in (object(), types.SimpleNamespace(_avatar_runner=types.SimpleNamespace()), 3):
        with pytest.raises(TypeError) as ei:
            av.sync_to(bad)
        assert str(ei.value) == (
            "sync_to() needs the LiveKit plugin's AvatarSession (after start()), an AvatarRunner, "
            "its AVSynchronizer, an rtc.AudioSource or a function returning the seconds of audio "
            "queued; got " + type(bad).__name__)
        assert av._audio_queued is fn
    av.sync_to(None)
    assert av._audio_queued is None

    class Broken:
        @property
        def _avatar_runner(self):
            raise RuntimeError("plugin not started")
    with pytest.raises(RuntimeError, match="plugin not started"):
        av.sync_to(Broken())


def _lk_frame(samples):
    return rtc.AudioFrame(data=np.asarray(samples, np.int16).tobytes(), sample_rate=16000,
                          num_channels=1, samples_per_channel=len(samples))


def test_a_livekit_audio_source_through_the_plugin_chain():
    async def main():
        src = rtc.AudioSource(16000, 1, queue_size_ms=1000)
        try:
            chain = types.SimpleNamespace(_avatar_runner=types.SimpleNamespace(
                av_sync=types.SimpleNamespace(_audio_source=src)))
            reader = av_mod._queued_reader(chain)
            assert reader() == 0.0
            for _ in range(5):
                await src.capture_frame(_lk_frame(np.zeros(640)))
            q0 = reader()
            assert 0.15 < q0 <= 0.2
            await asyncio.sleep(0.08)
            assert 0.04 < reader() < q0 - 0.05  # drains in real time
        finally:
            await src.aclose()
    run(main())


@pytest.mark.parametrize("via", ["audio_source", "plugin_chain", "callable"])
def test_pictures_follow_their_voice_out_of_a_livekit_source(via):
    """Publish as the plugin does: each voice part goes into the room's audio source at once, each
    picture when it comes.  Every picture leaves once its own voice is about to play."""
    async def main():
        src = rtc.AudioSource(16000, 1, queue_size_ms=1000)
        av = session(output_size=None, output_buffer_size=0)
        sink = {"audio_source": src,
                "plugin_chain": types.SimpleNamespace(_avatar_runner=types.SimpleNamespace(
                    av_sync=types.SimpleNamespace(_audio_source=src))),
                "callable": lambda: src.queued_duration}[via]
        av.sync_to(sink)
        speech = pcm16(640 * 12, seed=5)
        voice_end = {}  # tick -> playout time of the end of its voice
        pictures = {}  # tick -> (release time, voice still queued then)
        voices = []

        async def publish():
            async for f in av.run():
                now = time.monotonic()
                if f.bgr_image is None and f.audio_chunk is not None:
                    if f.source_message_id is not None:
                        voices.append(np.asarray(f.audio_chunk.data))
                        voice_end[f.frame_index] = now + src.queued_duration + 0.04
                    await src.capture_frame(_lk_frame(f.audio_chunk.data))
                elif f.bgr_image is not None and f.source_message_id is not None:
                    pictures[f.frame_index] = now
                    if len(pictures) == 12:
                        break
        pub = asyncio.ensure_future(publish())
        try:
            await av.push_audio(speech.tobytes(), 16000)
            await asyncio.wait_for(pub, 5.0)
            await asyncio.sleep(0.5)
        finally:
            await av.shutdown()
            await src.aclose()
        back = np.concatenate(voices)
        np.testing.assert_array_equal(back[:speech.size], speech)
        assert sorted(pictures) == list(range(12))
        for t, released in pictures.items():
            # the picture goes out when its voice starts playing: one tick before its end
            starts = voice_end[t] - 0.04
            assert starts - LEAD - 0.03 <= released <= starts + 0.03, (t, released - starts)
    run(main())
