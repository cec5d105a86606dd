"""Tick emission, the second-generation tail drain, the output hand-over and the utterance buffer,
on a scriptable runtime (the producer's own loop is in test_live_production_loop.py)."""

import asyncio
import logging
import types

import numpy as np
import pytest

from velmoria import _avatar as av
from velmoria._avatar import production
from velmoria._models import VideoFrame

from tests.live_fakes import FakeRuntime, close_session, drain, make_session, run, tick_of

END = av._STREAM_END


def f32(n, seed=0, amp=0.5):
    rng = np.random.default_rng(seed)
    return rng.uniform(-amp, amp, n).astype(np.float32)


def ref_tick(pcm, t, spt):
    """Reference tick audio: zero-filled, clipped, scaled by 32767 in 32-bit floats, truncated
    toward zero."""
    x = np.zeros(spt, np.float32)
    part = np.asarray(pcm[t * spt:(t + 1) * spt], np.float32)
    x[:part.size] = part
    return np.trunc(np.clip(x, np.float32(-1), np.float32(1)) * np.float32(32767)).astype(np.int16)


def sess(rt, **kw):
    """A session whose output queue has no bound, for calls made outside a running stream."""
    kw.setdefault("output_buffer_size", 0)
    return make_session(rt, **kw)


def emit(s, **kw):
    base = dict(rt=s._runtime, spt=s._fixture.audio_samples_per_tick, out_size=s._output_size,
                ticks_emitted=0, message_id="m", eos_padding=False)
    base.update(kw)
    return s._emit_ready_ticks(**base)


# -- the utterance buffer ---------------------------------------------------------------------

def test_pcm_buffer_appends_in_amortised_time_and_views_keep_their_content():
    b = production._PcmBuffer()
    chunks = [f32(160, seed=i) for i in range(2000)]  # 20 s in 10 ms chunks
    views, grows, data = [], 0, b._data
    for i, c in enumerate(chunks):
        b.append(c)
        if b._data is not data:
            grows += 1
            data = b._data
        if i % 97 == 0:
            views.append((i, b.view()))
    assert grows <= 6  # 16000 samples doubled up to 320000: a handful of copies, not 2000
    whole = np.concatenate(chunks)
    np.testing.assert_array_equal(b.view(), whole)
    assert b.view().dtype == np.float32 and b.view().flags.c_contiguous
    for i, v in views:  # later appends and growth never change what an earlier view shows
        np.testing.assert_array_equal(v, whole[:(i + 1) * 160])
    b.pad_to(whole.size + 1000)
    assert len(b) == whole.size + 1000 and not b.view()[whole.size:].any()
    b.pad_to(10)
    assert len(b) == whole.size + 1000


def test_pcm_buffer_ticks_match_a_fresh_array_per_append():
    """The frames' audio does not depend on how the buffer is kept: compare every tick against the
    concatenation of the appended chunks."""
    s = sess(FakeRuntime(640))
    b = production._PcmBuffer()
    ref = np.zeros(0, np.float32)
    for i, n in enumerate([1, 639, 2000, 5, 12000, 333]):
        c = f32(n, seed=i, amp=1.3)
        b.append(c)
        ref = np.concatenate([ref, c])
    b.pad_to(-(-len(ref) // 640) * 640)  # as the producer pads the end of speech

    async def go():
        return await emit(s, pcm_buf=b.view(), out_size=(8, 6), eos_padding=True,
                          tail_total=len(ref) // 640 + 1)
    n = run(go())
    frames = drain(s._out_queue)
    assert n == len(frames) == len(ref) // 640 + 1
    for t, fr in enumerate(frames):
        np.testing.assert_array_equal(fr.audio_chunk.data, ref_tick(ref, t, 640))


# -- counting ---------------------------------------------------------------------------------

@pytest.mark.parametrize("whole, done, avail, kw, expect", [
    # streaming, still growing: lookback of 3 whole ticks, capped by what the runtime has
    (3, 0, 99, {}, []),
    (10, 4, 99, {}, [4, 5, 6]),
    (10, 4, 2, {}, [4, 5]),
    # streaming, end of speech with a tail total: no lookback, capped by tail and runtime
    (12, 9, 99, dict(eos_padding=True, tail_total=12), [9, 10, 11]),
    (12, 9, 1, dict(eos_padding=True, tail_total=12), [9]),
    (12, 12, 99, dict(eos_padding=True, tail_total=12), []),
    # streaming, end of speech, no tail total: everything available
    (12, 2, 5, dict(eos_padding=True), [2, 3, 4, 5, 6]),
])
def test_streaming_counts(whole, done, avail, kw, expect):
    rt = FakeRuntime(640, lag=max(0, whole - done - avail))
    s = sess(rt)
    rt.n, rt.cursor = 0, done  # the runtime's cursor is where the session left it
    pcm = f32(whole * 640)

    async def go():
        return await emit(s, pcm_buf=pcm, ticks_emitted=done, **kw)
    try:
        n = run(go())
    finally:
        close_session(s)
    frames = drain(s._out_queue)
    assert n == len(expect) == len(frames)
    assert [f.frame_index for f in frames] == expect
    assert [tick_of(f.bgr_image) for f in frames] == expect
    assert rt.pushes == [whole * 640] and s._stream_pushed == whole * 640
    assert all(c[1].startswith("velmoria-engine") for c in rt.calls
               if c[0] in ("push_audio", "pull_frame"))
    assert all(not c[1].startswith("velmoria-engine") for c in rt.calls
               if c[0] == "ticks_available")


@pytest.mark.parametrize("whole, done, kw, expect, last", [
    (3, 0, {}, [], None),
    (10, 4, {}, [4, 5, 6], None),
    (12, 9, dict(eos_padding=True, tail_total=12), [9, 10, 11], 11),
    (12, 9, dict(eos_padding=True, tail_total=12, mark_last=False), [9, 10, 11], None),
    (12, 12, dict(eos_padding=True, tail_total=12), [], None),
])
def test_compose_counts_never_feed(whole, done, kw, expect, last):
    rt = FakeRuntime(640)
    s = sess(rt, output_size=(32, 20))
    pcm = f32(whole * 640, amp=1.5)
    rt.ccursor, rt.cfirst = done, pcm[:640].copy()

    async def go():
        return await emit(s, pcm_buf=pcm, ticks_emitted=done, **kw)
    n = run(go())
    frames = drain(s._out_queue)
    assert n == len(expect) and [f.frame_index for f in frames] == expect
    assert not {"push_audio", "pull_frame", "ticks_available"} & set(rt.names())
    for f in frames:
        assert f.bgr_image.shape == (20, 32, 3) and tick_of(f.bgr_image) == f.frame_index
        assert f.end_of_speech is f.audio_chunk.last_chunk is (f.frame_index == last)
        assert f.audio_chunk.sample_rate == 16000 and f.source_message_id == "m"
        np.testing.assert_array_equal(f.audio_chunk.data, ref_tick(pcm, f.frame_index, 640))
    for c in rt.calls:  # the whole buffer, the next tick, the output size
        assert c[2] == (whole * 640, -1, 32, 20)


def test_streaming_end_marks_last_of_batch_only_when_asked():
    """At end of speech a streaming call marks the last frame of its own batch, even when the
    runtime had fewer ticks than the tail needs; mark_last=False marks none."""
    for mark_last, want in ((True, [False, True]), (False, [False, False])):
        rt = FakeRuntime(640, lag=3)
        s = sess(rt)
        pcm = f32(5 * 640)

        async def go():
            return await emit(s, pcm_buf=pcm, eos_padding=True, tail_total=5, mark_last=mark_last)
        assert run(go()) == 2
        close_session(s)
        frames = drain(s._out_queue)
        assert [f.end_of_speech for f in frames] == want
        assert [f.audio_chunk.last_chunk for f in frames] == want


def test_tick_audio_clip_and_zero_fill():
    # the runtime completes the partial last tick itself (as at the end of an utterance)
    rt = FakeRuntime(640, on_push=lambda r, a: r.end_utterance())
    s = sess(rt)
    pcm = np.array([2.0, -2.0, 0.99999, -0.5, 0.5] + [0.25] * 700, np.float32)  # 705 samples

    async def go():
        return await emit(s, pcm_buf=pcm, eos_padding=True, tail_total=2)
    try:
        assert run(go()) == 2
    finally:
        close_session(s)
    a, b = drain(s._out_queue)
    assert a.audio_chunk.data.dtype == np.int16 and a.audio_chunk.data.size == 640
    assert list(a.audio_chunk.data[:5]) == [32767, -32767, 32766, -16383, 16383]
    assert b.audio_chunk.data.size == 640
    assert (b.audio_chunk.data[:65] == 8191).all() and not b.audio_chunk.data[65:].any()


def test_stream_pushed_counts_only_new_samples():
    rt = FakeRuntime(640)
    s = sess(rt)
    pcm = f32(640 * 8)

    async def go():
        n = await emit(s, pcm_buf=pcm[:640 * 5])
        n += await emit(s, pcm_buf=pcm[:640 * 5], ticks_emitted=n)  # nothing new: no push
        n += await emit(s, pcm_buf=pcm, ticks_emitted=n)
        return n
    try:
        assert run(go()) == 5
    finally:
        close_session(s)
    assert rt.pushes == [640 * 5, 640 * 3] and s._stream_pushed == 640 * 8
    np.testing.assert_array_equal(np.concatenate(rt.pushed), pcm)


# -- failures ---------------------------------------------------------------------------------

@pytest.mark.parametrize("where", ["compose", "pull"])
@pytest.mark.parametrize("msg", ["tick_compose_to_size: cursor past end (tick 0)",
                                 "native call failed: status=6"])
def test_end_of_frames_signal_ends_the_batch_quietly(msg, where):
    if where == "compose":
        s = sess(FakeRuntime(640, compose_error=ValueError(msg)), output_size=(8, 6))
    else:
        s = sess(FakeRuntime(640, pull_error=ValueError(msg)))
    assert run(emit(s, pcm_buf=f32(640 * 10))) == 0
    assert s._out_queue.empty()
    close_session(s)


@pytest.mark.parametrize("where, err", [
    ("compose", ValueError("bad tick geometry")),
    ("compose", RuntimeError("cursor past end")),
    ("pull", ValueError("pull_frame: engine fault")),
    ("pull", OSError("host gone")),
])
def test_other_runtime_errors_propagate_after_frames_already_out(where, err):
    if where == "compose":
        rt = FakeRuntime(640, compose_error=err)
        s = sess(rt, output_size=(8, 6))
    else:
        rt = FakeRuntime(640, pull_error=err)
        s = sess(rt)
    with pytest.raises(type(err), match=str(err.args[0]).replace("(", r"\(")):
        run(emit(s, pcm_buf=f32(640 * 10)))
    close_session(s)


def test_compose_end_of_speech_needs_tail_total():
    s = sess(FakeRuntime(640), output_size=(8, 6))
    with pytest.raises(TypeError, match="tail_total"):
        run(emit(s, pcm_buf=f32(6400), eos_padding=True))


def test_keyword_only_and_required_arguments():
    s = sess(FakeRuntime(640))
    with pytest.raises(TypeError, match="eos_padding"):
        s._emit_ready_ticks(rt=None, pcm_buf=None, spt=1, out_size=None, ticks_emitted=0,
                            message_id=None)
    with pytest.raises(TypeError):
        s._emit_ready_ticks(None, None, 1, None, 0, None, False)


def test_stop_or_barge_in_cuts_the_batch_and_marks_nothing():
    rt = FakeRuntime(640)
    s = sess(rt, output_buffer_size=0)

    async def go():
        real = s._emit_out
        seen = []

        async def emit_out(item):
            seen.append(item)
            await real(item)
            if len(seen) == 2:
                s._interrupt_event.set()
        s._emit_out = emit_out
        return await emit(s, pcm_buf=f32(640 * 12), eos_padding=True, tail_total=12)
    try:
        assert run(go()) == 2
    finally:
        close_session(s)
    assert [f.end_of_speech for f in drain(s._out_queue)] == [False, False]
    assert rt.pushes == [640 * 12]  # fed all the same, before counting


@pytest.mark.parametrize("barge_after", [None, 3])
def test_compose_batch_lets_the_loop_run_between_ticks(barge_after):
    """Composed ticks go out into a queue with room, which never suspends: the batch still lets
    the event loop run other tasks before each tick, and a barge-in raised by one of them stops
    it before the next compose."""
    rt = FakeRuntime(640)
    s = sess(rt, output_size=(32, 20))
    pcm = f32(640 * 12)
    beats = [0]
    seen = []  # the other task's pass count at each compose
    compose = rt.tick_compose_to_size

    def counted(*a):
        seen.append(beats[0])
        return compose(*a)
    rt.tick_compose_to_size = counted

    async def go():
        async def other():
            while True:
                await asyncio.sleep(0)
                beats[0] += 1
                if len(seen) == barge_after:
                    s._interrupt_event.set()
        task = asyncio.ensure_future(other())
        await asyncio.sleep(0)
        try:
            return await emit(s, pcm_buf=pcm, eos_padding=True, tail_total=12)
        finally:
            task.cancel()
    n = run(go())
    frames = drain(s._out_queue)
    want = list(range(barge_after or 12))
    assert n == len(seen) == len(want)
    assert [f.frame_index for f in frames] == [tick_of(f.bgr_image) for f in frames] == want
    assert all(b > a for a, b in zip(seen, seen[1:]))
    assert frames[-1].end_of_speech is (barge_after is None)


# -- mirovex-2 slices and timing ----------------------------------------------------------------

def m2_session(**kw):
    rt = FakeRuntime(800, **kw)
    s = sess(rt, engine_id="mirovex2")
    s._playout = asyncio.Queue()  # as on a running mirovex-2 stream
    return rt, s


@pytest.mark.parametrize("unfed, pushes", [
    (25600, [25600]),
    (25601, [25600, 1]),
    (2 * 25600 + 100, [25600, 25600, 100]),
    (3 * 25600, [25600, 25600, 25600]),
])
def test_m2_feeds_in_slices_and_emits_each_slice_before_the_next(unfed, pushes):
    rt, s = m2_session()
    order = []
    rt.on_push = lambda r, a: order.append(("push", a.size))
    real = s._emit_out

    async def emit_out(item):
        order.append(("frame", item.frame_index))
        await real(item)
    s._emit_out = emit_out
    pcm = f32(unfed)
    try:
        n = run(emit(s, pcm_buf=pcm, eos_padding=True, tail_total=unfed // 800))
    finally:
        close_session(s)
    assert rt.pushes == pushes
    frames = drain(s._playout)
    assert n == len(frames) == unfed // 800
    assert [f.frame_index for f in frames] == list(range(n))
    # slice calls are capped by their own lookback, and only the final frame is marked
    assert [f.end_of_speech for f in frames] == [False] * (n - 1) + [True]
    if len(pushes) > 1:
        second = [i for i, o in enumerate(order) if o[0] == "push"][1]
        assert [o for o in order[:second] if o[0] == "frame"] == [
            ("frame", i) for i in range(25600 // 800 - 3)]


@pytest.mark.parametrize("when", ["before", "after-first-slice"])
def test_m2_barge_in_or_stop_during_slices_feeds_no_more(when):
    """A barge-in or stop while a long mirovex-2 buffer is fed slice by slice returns at once:
    the rest of the utterance is not pushed to the runtime."""
    rt, s = m2_session()
    if when == "before":
        s._stop_event.set()
    else:
        rt.on_push = lambda r, a: s._interrupt_event.set()
    try:
        n = run(emit(s, pcm_buf=f32(25600 * 4 + 5), eos_padding=True, tail_total=129))
    finally:
        close_session(s)
    assert rt.pushes == ([] if when == "before" else [25600])
    assert n == 0 and s._playout.empty()
    assert s._stream_pushed == (0 if when == "before" else 25600)


def test_m2_feed_timing(monkeypatch):
    clock = types.SimpleNamespace(t=100.0)
    monkeypatch.setattr(av, "time", types.SimpleNamespace(monotonic=lambda: clock.t))

    def advance(r, a):
        clock.t += r.step
    rt, s = m2_session(lag=0, on_push=advance)
    pcm = f32(800 * 40)

    async def go():
        rt.step = 0.4
        await emit(s, pcm_buf=pcm[:200])  # no new tick: nothing measured
        assert getattr(s, "_m2_r0", None) is None and not hasattr(s, "_m2_steady_s")
        await emit(s, pcm_buf=pcm[:800 * 10])
        assert s._m2_r0 == pytest.approx(0.4) and not hasattr(s, "_m2_steady_s")
        rt.step = 0.5
        await emit(s, pcm_buf=pcm[:800 * 20], ticks_emitted=7)
        assert s._m2_steady_s == pytest.approx(0.5)
        rt.step = 1.0
        await emit(s, pcm_buf=pcm[:800 * 30], ticks_emitted=17)
        assert s._m2_steady_s == pytest.approx(0.65) and s._m2_r0 == pytest.approx(0.4)
        s._m2_r0 = None  # a new utterance: r0 anew, the steady figure goes on
        rt.step = 0.2
        await emit(s, pcm_buf=pcm, ticks_emitted=27)
        assert s._m2_r0 == pytest.approx(0.2) and s._m2_steady_s == pytest.approx(0.65)
    try:
        run(go())
    finally:
        close_session(s)


def test_other_streams_never_time_their_feeds():
    rt = FakeRuntime(640, push_delay=0.01)
    s = sess(rt, engine_id="solvane2-light")
    try:
        run(emit(s, pcm_buf=f32(640 * 60)))
    finally:
        close_session(s)
    assert rt.pushes == [640 * 60]  # one push, no slices
    assert getattr(s, "_m2_r0", None) is None and not hasattr(s, "_m2_steady_s")


# -- the second-generation tail drain --------------------------------------------------------

def drain_tail(s, pcm, *, done=0, total, **kw):
    return s._drain_v2_tail(rt=s._runtime, pcm_buf=pcm, spt=s._fixture.audio_samples_per_tick,
                            ticks_emitted=done, tail_total=total, message_id="m", **kw)


def v2_session(output_size=None, **kw):
    rt = FakeRuntime(640, **kw)
    s = sess(rt, engine_id="solvane2-light", output_size=output_size,
                     output_buffer_size=0)
    return rt, s


def timed(coro):
    async def go():
        loop = asyncio.get_running_loop()
        t = loop.time()
        n = await coro
        return n, loop.time() - t
    return run(go())


def test_drain_everything_ready_after_end_utterance():
    rt, s = v2_session(lag=21)  # nothing before the end
    pcm = f32(640 * 21)  # 5 ticks of speech + 16 of padding
    try:
        n, took = timed(drain_tail(s, pcm, total=5))
    finally:
        close_session(s)
    assert n == 5 and took < 0.5
    frames = drain(s._out_queue)
    assert [f.frame_index for f in frames] == [0, 1, 2, 3, 4]
    assert not any(f.end_of_speech or f.audio_chunk.last_chunk for f in frames)
    names = rt.names()
    assert names.index("end_utterance") < names.index("pull_frame")
    assert rt.pushes == [640 * 21]


def test_drain_gives_up_after_the_stall_limit(monkeypatch):
    monkeypatch.setattr(av, "_V2_DRAIN_STALL_S", 0.3)
    rt, s = v2_session(lag=40, ready_per_s=0)  # never delivers
    try:
        n, took = timed(drain_tail(s, f32(640 * 21), total=5))
    finally:
        close_session(s)
    assert n == 0 and 0.3 <= took < 0.3 + 0.25
    # it polls at the frame rate meanwhile (25 fps): about 8 polls, not a busy loop
    assert 5 <= rt.names().count("ticks_available") <= 14


def test_drain_slow_ticks_renew_the_deadline(monkeypatch):
    monkeypatch.setattr(av, "_V2_DRAIN_STALL_S", 0.15)
    rt, s = v2_session(lag=16, ready_per_s=10)  # one tick every 0.1 s after the end
    rt.lag = 16 + 4
    try:
        n, took = timed(drain_tail(s, f32(640 * 20), total=4))
    finally:
        close_session(s)
    assert n == 4 and took >= 0.35


def test_drain_end_utterance_failure_is_silent(caplog):
    caplog.set_level(logging.DEBUG)
    rt, s = v2_session(lag=0, end_error=RuntimeError("host gone"))
    try:
        n = run(drain_tail(s, f32(640 * 20), total=4))
    finally:
        close_session(s)
    assert n == 4 and "end_utterance" in rt.names()
    assert not [r for r in caplog.records if r.name.startswith("velmoria")]


def test_drain_stops_at_stop_event_and_when_nothing_is_left():
    rt, s = v2_session(lag=40, ready_per_s=0)

    async def go():
        task = asyncio.create_task(drain_tail(s, f32(640 * 21), total=5))
        await asyncio.sleep(0.2)
        s._stop_event.set()
        return await task
    try:
        n, took = timed(go())
    finally:
        close_session(s)
    assert n == 0 and took < 0.4

    rt, s = v2_session()
    try:
        assert run(drain_tail(s, f32(640 * 16), done=3, total=3)) == 0
    finally:
        close_session(s)
    assert "end_utterance" in rt.names() and s._out_queue.empty()


def test_drain_in_compose_mode_composes_at_the_output_size():
    """With an output size the drain ends the utterance and composes the tail at that size: it
    pushes nothing and pulls no native-size picture."""
    rt, s = v2_session(output_size=(40, 30))
    pcm = f32(640 * 21)
    rt.ccursor, rt.cfirst = 2, pcm[:640].copy()  # two ticks composed while the speech came in
    try:
        n = run(drain_tail(s, pcm, done=2, total=5))
    finally:
        close_session(s)
    assert n == 3
    frames = drain(s._out_queue)
    assert [f.frame_index for f in frames] == [2, 3, 4]
    assert all(f.bgr_image.shape == (30, 40, 3) for f in frames)
    assert [tick_of(f.bgr_image) for f in frames] == [2, 3, 4]
    assert not any(f.end_of_speech for f in frames)
    names = rt.names()
    assert "push_audio" not in names and "pull_frame" not in names
    assert names.index("end_utterance") < names.index("tick_compose_to_size")


def test_drain_in_compose_mode_keeps_polling_under_the_stall_limit(monkeypatch):
    monkeypatch.setattr(av, "_V2_DRAIN_STALL_S", 0.2)
    rt, s = v2_session(output_size=(8, 6))
    pcm = f32(640 * 3)  # the runtime says "cursor past end" after 3 ticks
    try:
        n, took = timed(drain_tail(s, pcm, total=5))
    finally:
        close_session(s)
    assert n == 3 and 0.2 <= took < 0.45


# -- output hand-over -------------------------------------------------------------------------

def test_emit_out_waits_for_room_unless_a_playout_queue_exists():
    s = sess(FakeRuntime(640), output_buffer_size=1)

    async def go():
        await s._emit_out("a")
        t = asyncio.create_task(s._emit_out("b"))
        await asyncio.sleep(0.05)
        assert not t.done()
        assert await s._out_queue.get() == "a"
        await asyncio.wait_for(t, 1)
        s._playout = asyncio.Queue()
        for i in range(10):
            await asyncio.wait_for(s._emit_out(i), 0.1)
        return drain(s._playout)
    assert run(go()) == list(range(10))
    assert drain(s._out_queue) == ["b"]


def test_drop_queued_resting_keeps_the_rest_in_order():
    s = sess(FakeRuntime(640), output_buffer_size=5)

    def rest():
        f = VideoFrame(bgr_image=np.zeros((2, 2, 3), np.uint8))
        f._vl_resting = True
        return f
    pic = VideoFrame(bgr_image=np.ones((2, 2, 3), np.uint8))
    unmarked = VideoFrame(bgr_image=np.ones((2, 2, 3), np.uint8))
    unmarked._vl_resting = False
    err = RuntimeError("x")

    async def go():
        for it in (rest(), pic, rest(), err, unmarked, ):
            s._out_queue.put_nowait(it)
        waiter = asyncio.create_task(s._out_queue.put(END))  # a putter waiting on the full queue
        await asyncio.sleep(0)
        s._drop_queued_resting()
        await asyncio.wait_for(waiter, 1)
        return drain(s._out_queue)
    assert run(go()) == [pic, err, unmarked, END]
