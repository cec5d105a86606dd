"""The producer task on a scriptable runtime: utterances, padding, markers, resting frames,
barge-in, stop, errors."""

import asyncio
import time

import numpy as np
import pytest

from velmoria import _avatar as av
from velmoria._models import AudioChunk, VideoControl, VideoFrame

from tests.live_fakes import (FakeRuntime, close_session, drain, is_rest, make_session, pcm16, run,
                               tick_of)

END = av._STREAM_END
EOS = dict(end_of_speech=True)


def audio(samples, *, last=False, mid="u1", sr=16000):
    return VideoControl(audio=AudioChunk(data=samples, sample_rate=sr, last_chunk=last),
                        message_id=mid)


async def take(s, until, *, keep_rest=False, errors=False, timeout=5.0):
    """Items off the output queue up to and including the first for which `until` holds; resting
    frames are left out unless asked for.  An error handed down is raised unless `errors` asks
    for it as an item; the end marker where not expected is a failure."""
    got = []
    while True:
        it = await asyncio.wait_for(s._out_queue.get(), timeout)
        if isinstance(it, BaseException) and not errors:
            raise it
        assert it is not END or until(it), "the stream ended early"
        if keep_rest or not is_rest(it):
            got.append(it)
        if until(it):
            return got


def is_eos(it):
    return isinstance(it, VideoFrame) and it.end_of_speech


def back_to_i16(pcm_f32):
    return np.trunc(np.asarray(pcm_f32, np.float32) * np.float32(32767)).astype(np.int16)


async def stop(s, task):
    """What stop() does to the producer: the flag and an end-of-speech control; returns what is
    still handed out, up to the end marker."""
    s._stop_event.set()
    s._in_queue.put_nowait(VideoControl(**EOS))
    rest = await take(s, lambda it: it is END)
    await asyncio.wait_for(task, 2)
    return rest


def producing(s, body, timeout=10.0):
    async def main():
        task = asyncio.create_task(s._produce_frames(), name="velmoria-solvane-async-producer")
        try:
            return await body(task)
        finally:
            if not task.done():
                task.cancel()
    try:
        return run(main(), timeout)
    finally:
        close_session(s)


def test_end_of_speech_with_nothing_open_gives_one_marker_then_reset():
    rt = FakeRuntime(640)
    s = make_session(rt)

    async def body(task):
        s._in_queue.put_nowait(VideoControl(**EOS))
        (m,) = await take(s, is_eos)
        return m, await stop(s, task)
    m, rest = producing(s, body)
    assert (m.frame_index, m.source_message_id, m.bgr_image, m.audio_chunk) == (0, None, None, None)
    assert "reset_stream" in rt.names()
    # stop: its end-of-speech control yields one more marker, then the end marker comes last
    assert [it.frame_index for it in rest[:-1]] == [0] and rest[-1] is END


@pytest.mark.parametrize("engine, out_size, pad, marker", [
    ("solvane1", None, 8, False),
    ("solvane1", (16, 12), 3, False),
    ("solvane2-light", None, 16, True),
    ("solvane2-light", (16, 12), 16, True),
])
def test_one_short_utterance(engine, out_size, pad, marker):
    """1000 samples, last chunk, 640 samples a tick: nothing before the end (lookback), then two
    ticks of tail, the buffer padded to (2 + pad) ticks; a second-generation stream drains and
    closes with a marker frame, the others mark their last frame."""
    rt = FakeRuntime(640)
    s = make_session(rt, engine_id=engine, output_size=out_size)
    pcm = pcm16(1000)

    async def body(task):
        s._in_queue.put_nowait(audio(pcm, last=True, mid="a"))
        got = await take(s, is_eos)
        await stop(s, task)
        return got
    got = producing(s, body)
    speech = [f for f in got if f.bgr_image is not None]
    assert [f.frame_index for f in speech] == [0, 1]
    assert [tick_of(f.bgr_image) for f in speech] == [0, 1]
    assert all(f.source_message_id == "a" for f in got)
    carried = np.concatenate([f.audio_chunk.data for f in speech])
    np.testing.assert_array_equal(carried[:1000], pcm)
    assert not carried[1000:].any()
    if marker:
        assert not any(f.end_of_speech for f in speech)
        assert got[-1].bgr_image is None and got[-1].frame_index == 2
    else:
        assert [f.end_of_speech for f in speech] == [False, True] and got[-1] is speech[-1]
    if out_size is None:
        assert sum(rt.pushes[:2]) == (2 + pad) * 640 or sum(rt.pushes) == (2 + pad) * 640
        assert rt.names().count("reset_stream") >= 2  # at opening and at the end
    else:
        assert all(f.bgr_image.shape == (12, 16, 3) for f in speech)
        assert {c[2][0] for c in rt.calls if c[0] == "tick_compose_to_size"} == {(2 + pad) * 640}
        assert "reset_stream" not in rt.names() and "push_audio" not in rt.names()
        assert not [c for c in rt.calls if c[0] == "get_source_frame"]


@pytest.mark.parametrize("out_size", [None, (16, 12)])
@pytest.mark.parametrize("engine", ["solvane1", "solvane2-golden"])
def test_frames_carry_back_every_pushed_sample(engine, out_size):
    """Chunks of odd sizes over two utterances: the frames' audio, in order, is exactly the speech
    pushed, followed by at most one tick of silence per utterance."""
    rt = FakeRuntime(640, lag=2)
    s = make_session(rt, engine_id=engine, output_size=out_size)
    sizes = [[1, 639, 3000, 17, 5000, 333], [7000, 1, 2]]
    utts = [[pcm16(n, seed=10 * u + i) for i, n in enumerate(ch)] for u, ch in enumerate(sizes)]

    async def body(task):
        per = []
        for u, chunks in enumerate(utts):
            for i, c in enumerate(chunks):
                await s._in_queue.put(audio(c, last=i == len(chunks) - 1, mid=f"u{u}"))
            per.append(await take(s, is_eos))
        await stop(s, task)
        return per
    per = producing(s, body)
    for u, got in enumerate(per):
        speech = [f for f in got if f.bgr_image is not None]
        assert [f.frame_index for f in speech] == list(range(len(speech)))
        assert all(f.source_message_id == f"u{u}" for f in got)
        pushed = np.concatenate(utts[u])
        carried = np.concatenate([f.audio_chunk.data for f in speech])
        assert len(speech) == -(-pushed.size // 640)
        np.testing.assert_array_equal(carried[:pushed.size], pushed)
        assert not carried[pushed.size:].any()


class CountsAhead(FakeRuntime):
    """A runtime whose count of ready ticks runs ahead of its frames: tick `late` is counted
    0.2 s before `pull_frame` has it, and until then the pull gives the end-of-frames signal."""

    def __init__(self, *a, late=19, **kw):
        super().__init__(*a, **kw)
        self.late = late
        self.counted = None
        self.signals = 0

    def ticks_available(self):
        n = super().ticks_available()
        if self.counted is None and self.cursor + n > self.late:
            self.counted = time.monotonic()
        return n

    def pull_frame(self, index=-1):
        if self.cursor == self.late and time.monotonic() < self.counted + 0.2:
            self._engine_call("pull_frame", index)
            self.signals += 1
            raise ValueError(f"pull_frame: cursor past end (tick {self.cursor})")
        return super().pull_frame(index)


@pytest.mark.parametrize("late", [10, 23])
def test_a_count_ahead_of_the_frames_loses_no_tick_of_a_streamed_utterance(late):
    """The end-of-frames signal of a pull ends that batch quietly, during the utterance or in
    the second-generation tail drain, which polls on: every tick, one end of speech, no error."""
    rt = CountsAhead(640, late=late)
    s = make_session(rt, engine_id="solvane2-light")
    pcm = pcm16(640 * 25)

    async def body(task):
        s._in_queue.put_nowait(audio(pcm[:640 * 22], mid="a"))
        s._in_queue.put_nowait(audio(pcm[640 * 22:], last=True, mid="a"))
        got = await take(s, is_eos)
        await stop(s, task)
        return got
    got = producing(s, body)
    speech = [f for f in got if f.bgr_image is not None]
    assert [f.frame_index for f in speech] == list(range(25)) and rt.signals > 0
    assert [tick_of(f.bgr_image) for f in speech] == list(range(25))
    np.testing.assert_array_equal(np.concatenate([f.audio_chunk.data for f in speech]), pcm)
    assert [f.end_of_speech for f in got].count(True) == 1 and got[-1].end_of_speech


def test_resampled_audio_is_requantised_before_buffering():
    rt = FakeRuntime(640)
    s = make_session(rt)
    x = pcm16(3200, seed=3)

    async def body(task):
        s._in_queue.put_nowait(audio(x, sr=32000, last=True))
        got = await take(s, is_eos)
        await stop(s, task)
        return got
    got = producing(s, body)
    f = x.astype(np.float32) / np.float32(32767.0)
    pos_out = np.linspace(0.0, 1.0, 1600, endpoint=False)
    pos_in = np.linspace(0.0, 1.0, 3200, endpoint=False)
    want = back_to_i16(np.interp(pos_out, pos_in, f).astype(np.float32))
    pushed = np.concatenate(rt.pushed)
    np.testing.assert_array_equal(back_to_i16(pushed[:1600]), want)
    np.testing.assert_array_equal(pushed[:1600], want.astype(np.float32) / np.float32(32767.0))
    carried = np.concatenate([g.audio_chunk.data for g in got if g.bgr_image is not None])
    np.testing.assert_array_equal(carried[:1600], want)


@pytest.mark.parametrize("ids", [("first", "second"), (None, None), (None, "late")])
def test_one_utterance_whatever_its_controls_message_ids(ids):
    """The first audio control opens the utterance and fixes its id; later controls join it, even
    when the first carried no id at all."""
    rt = FakeRuntime(640)
    s = make_session(rt)
    a, b = pcm16(3000, seed=1), pcm16(2000, seed=2)

    async def body(task):
        s._in_queue.put_nowait(audio(a, mid=ids[0]))
        s._in_queue.put_nowait(audio(b, mid=ids[1], last=True))
        got = await take(s, is_eos)
        await stop(s, task)
        return got
    got = producing(s, body)
    speech = [f for f in got if f.bgr_image is not None]
    assert not s.made and s._runtime is rt
    assert all(f.source_message_id == ids[0] for f in got)
    carried = np.concatenate([f.audio_chunk.data for f in speech])
    np.testing.assert_array_equal(carried[:5000], np.concatenate([a, b]))
    assert [f.frame_index for f in speech] == list(range(8))


def test_resting_frames_while_idle_and_read_only_picture():
    rt = FakeRuntime(640)
    s = make_session(rt)

    async def body(task):
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        frames = [await asyncio.wait_for(s._out_queue.get(), 1) for _ in range(8)]
        took = loop.time() - t0
        await stop(s, task)
        return frames, took
    frames, took = producing(s, body)
    assert all(is_rest(f) for f in frames)
    assert 0.2 <= took < 0.6  # one every 1/25 s (the first waits a period too)
    for f in frames:
        assert f.audio_chunk.data.dtype == np.int16 and f.audio_chunk.data.shape == (640,)
        assert not f.audio_chunk.data.any() and f.audio_chunk.sample_rate == 16000
        assert not f.audio_chunk.last_chunk and not getattr(f, "_vl_resting", False)
        with pytest.raises(ValueError):
            f.bgr_image[0, 0, 0] = 1
    assert (rt.rest[0, 0] == [0, 0, 99]).all()


@pytest.mark.parametrize("rest", [None, RuntimeError("no picture")])
def test_no_resting_frame_without_a_picture(rest):
    rt = FakeRuntime(640)
    rt.rest = rest
    s = make_session(rt)

    async def body(task):
        await asyncio.sleep(0.2)
        assert s._out_queue.empty()
        s._in_queue.put_nowait(audio(pcm16(2000), last=True))
        got = await take(s, is_eos)
        await stop(s, task)
        return got
    got = producing(s, body)
    assert len([f for f in got if f.bgr_image is not None]) == 4
    assert rt.names().count("get_source_frame") >= 3


def test_no_resting_frames_on_a_stream_with_a_playout_queue():
    rt = FakeRuntime(800)
    s = make_session(rt, engine_id="mirovex2")
    s._playout = asyncio.Queue()

    async def body(task):
        await asyncio.sleep(0.25)
        s._stop_event.set()
        await asyncio.wait_for(task, 2)
    producing(s, body)
    assert s._out_queue.empty() and "get_source_frame" not in rt.names()
    assert drain(s._playout) == [END]


def test_barge_in_drops_the_utterance_and_takes_a_fresh_runtime():
    rt = FakeRuntime(640)
    s = make_session(rt)

    async def body(task):
        s._in_queue.put_nowait(audio(pcm16(640 * 10, seed=1), mid="old"))
        (first,) = await take(s, lambda it: True)
        s._running = True  # interrupt() acts on a running stream
        s.interrupt()
        s._in_queue.put_nowait(audio(pcm16(640 * 2, seed=2), mid="new", last=True))
        got = await take(s, is_eos)
        await stop(s, task)
        return first, got
    first, got = producing(s, body)
    assert first.source_message_id == "old"
    assert len(s.made) == 1 and s._runtime is s.made[0]
    assert not s._interrupt_event.is_set()
    assert [f.source_message_id for f in got] == ["new", "new"]
    assert [f.frame_index for f in got] == [0, 1]
    assert "push_audio" in s.made[0].names()


def test_a_used_runtime_is_refreshed_when_the_next_utterance_opens():
    """An utterance left open without its end (state left behind) is replaced by a new one only
    after its end; a session whose runtime was swapped under the producer gets a fresh one."""
    rt = FakeRuntime(640)
    s = make_session(rt)

    async def body(task):
        s._in_queue.put_nowait(audio(pcm16(3000), last=True, mid="a"))
        await take(s, is_eos)
        assert not s.made  # a clean start only resets
        s._runtime = FakeRuntime(640)  # swapped (as a model swap would)
        s._in_queue.put_nowait(audio(pcm16(3000), last=True, mid="b"))
        got = await take(s, is_eos)
        await stop(s, task)
        return got
    got = producing(s, body)
    assert len(s.made) == 1 and s._runtime is s.made[0]
    assert all(f.source_message_id == "b" for f in got)


def test_stop_while_idle_ends_with_a_marker_and_the_end_marker():
    s = make_session(FakeRuntime(640, rest=False))

    async def body(task):
        await asyncio.sleep(0.1)
        return await stop(s, task)
    rest = producing(s, body)
    assert len(rest) == 2 and rest[0].frame_index == 0 and rest[0].end_of_speech and rest[1] is END


def test_items_that_are_not_controls_are_ignored():
    s = make_session(FakeRuntime(640, rest=False))

    async def body(task):
        for it in (END, "junk", None, VideoFrame()):
            s._in_queue.put_nowait(it)
        s._in_queue.put_nowait(audio(pcm16(1280), last=True))
        got = await take(s, is_eos)
        await stop(s, task)
        return got
    got = producing(s, body)
    assert [f.frame_index for f in got] == [0, 1]


def test_a_runtime_error_is_handed_down_then_the_end_marker():
    rt = FakeRuntime(640, pull_error=ValueError("pull_frame: engine fault"))
    s = make_session(rt)

    async def body(task):
        s._in_queue.put_nowait(audio(pcm16(640 * 8)))
        got = await take(s, lambda it: it is END, errors=True)
        await asyncio.wait_for(task, 1)
        return got
    got = producing(s, body)
    assert isinstance(got[0], ValueError) and "engine fault" in str(got[0])
    assert got[1:] == [END]


def test_missing_runtime_is_reported_to_the_consumer():
    s = make_session(FakeRuntime(640))
    s._runtime = None

    async def body(task):
        got = await take(s, lambda it: it is END, errors=True)
        await asyncio.wait_for(task, 1)
        return got
    got = producing(s, body)
    assert type(got[0]).__name__ == "RuntimeNotReadyError"
    assert str(got[0]) == "AsyncAvatar: no fixture loaded. Call create(model_path=...)."
    assert got[1] is END


def test_a_cancelled_producer_still_hands_over_the_end_marker():
    s = make_session(FakeRuntime(640, rest=False))

    async def body(task):
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 1)
        return drain(s._out_queue)
    assert producing(s, body) == [END]


def test_a_cancelled_producer_does_not_linger_on_a_full_output_queue():
    s = make_session(FakeRuntime(640), output_buffer_size=1)

    async def body(task):
        await asyncio.sleep(0.15)  # one resting frame queued, the next one waits for room
        assert s._out_queue.full() and not task.done()
        task.cancel()
        await asyncio.wait_for(asyncio.gather(task, return_exceptions=True), 0.5)
        return task.cancelled(), drain(s._out_queue)
    cancelled, left = producing(s, body)
    assert cancelled and len(left) == 1 and is_rest(left[0])


def test_cancel_ends_the_producer_even_when_a_control_arrives_with_it():
    s = make_session(FakeRuntime(640, rest=False))

    async def body(task):
        await asyncio.sleep(0.01)  # the producer waits for input
        s._in_queue.put_nowait(audio(pcm16(100)))
        task.cancel()  # in the same step as the arrival
        await asyncio.wait_for(asyncio.gather(task, return_exceptions=True), 1)
        return task.cancelled(), drain(s._out_queue)
    assert producing(s, body) == (True, [END])


def test_a_failing_runtime_refresh_ends_production():
    def fail():
        raise RuntimeError("cannot make a runtime")
    rt = FakeRuntime(640, rest=False)
    s = make_session(rt, fresh=fail)

    async def body(task):
        s._interrupt_event.set()
        got = await take(s, lambda it: it is END, errors=True)
        await asyncio.wait_for(task, 1)
        return got
    got = producing(s, body)
    assert str(got[0]) == "cannot make a runtime" and got[1] is END
