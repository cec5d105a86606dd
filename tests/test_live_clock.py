"""The mirovex-2 playout clock: start rule, release, hold and rest, reset, stop, pacing."""

import asyncio

import numpy as np
import pytest

from velmoria import _avatar as av
from velmoria._models import AudioChunk, VideoFrame

from tests.live_fakes import FakeRuntime, close_session, drain, is_rest, make_session, run, tick_of

END = av._STREAM_END


def pic(rt, t, eos=False):
    return VideoFrame(bgr_image=rt.picture(t),
                      audio_chunk=AudioChunk(data=np.full(rt.spt, t, np.int16), sample_rate=16000),
                      frame_index=t, source_message_id="m", end_of_speech=eos)


def clock_session(spt=320, out=64, **kw):
    """A mirovex-2 session with its playout queue (50 slots a second at 320 samples a tick)."""
    rt = FakeRuntime(spt, **kw)
    s = make_session(rt, engine_id="mirovex2", output_buffer_size=out)
    s._playout = asyncio.Queue()
    return rt, s


def clocked(s, body, timeout=10.0):
    """Run the clock task and a consumer that logs (loop time, item) while `body(task, log)`
    runs."""
    async def main():
        loop = asyncio.get_running_loop()
        log = []
        task = asyncio.create_task(s._emit_clock(), name="velmoria-m2-playout-clock")

        async def consume():
            while True:
                it = await s._out_queue.get()
                log.append((loop.time(), it))
        cons = asyncio.create_task(consume())
        try:
            return await body(task, log)
        finally:
            for t in (task, cons):
                t.cancel()
            await asyncio.gather(task, cons, return_exceptions=True)
    try:
        return run(main(), timeout)
    finally:
        close_session(s)


def items(log):
    return [it for _, it in log]


def speech(log):
    return [it for it in items(log) if isinstance(it, VideoFrame) and not is_rest(it)]


@pytest.mark.parametrize("after", [0.013, 0.031, 0.047])
def test_cancel_ends_the_clock_even_when_an_item_arrives_with_it(after):
    rt, s = clock_session()

    async def main():
        task = asyncio.create_task(s._emit_clock())
        await asyncio.sleep(after)  # the clock waits for its next slot
        s._playout.put_nowait(pic(rt, 0))
        task.cancel()  # in the same step as the arrival
        await asyncio.wait_for(asyncio.gather(task, return_exceptions=True), 1)
        return task.cancelled()
    try:
        assert run(main())
    finally:
        close_session(s)


def test_clock_needs_its_playout_queue():
    rt, s = clock_session()
    s._playout = None
    with pytest.raises(AssertionError):
        run(s._emit_clock())


def test_only_the_end_marker_buffered_ends_the_clock_in_the_next_slot():
    rt, s = clock_session()
    s._playout.put_nowait(END)

    async def body(task, log):
        await asyncio.wait_for(task, 1)
        await asyncio.sleep(0.01)
        return items(log)
    assert clocked(s, body) == [END]


def test_rests_below_the_start_figures_then_plays_one_picture_per_slot():
    rt, s = clock_session()
    for t in range(20):
        s._playout.put_nowait(pic(rt, t))

    async def body(task, log):
        await asyncio.sleep(0.2)  # ten slots: 20 pictures and no end is no start
        resting = items(log)
        assert resting and all(is_rest(f) and f._vl_resting is True for f in resting)
        n_rest = len(log)
        for t in range(20, 36):
            s._playout.put_nowait(pic(rt, t))  # 36 pictures: start whatever the figures say
        await asyncio.sleep(36 * 0.02 + 0.15)
        return n_rest, list(log)
    n_rest, log = clocked(s, body)
    played = [(t, it) for t, it in log[n_rest:] if not is_rest(it)]
    assert [tick_of(it.bgr_image) for _, it in played[:36]] == list(range(36))
    gaps = np.diff([t for t, _ in played[:36]])
    assert np.median(gaps) == pytest.approx(0.02, abs=0.004)
    # once the buffer runs dry while playing, the last picture is held (no resting mark)
    held = [it for _, it in played[36:]]
    assert held and all(tick_of(h.bgr_image) == 35 and not hasattr(h, "_vl_resting") for h in held)


def test_a_complete_short_utterance_starts_at_once_and_rests_after_its_end():
    rt, s = clock_session()

    async def body(task, log):
        await asyncio.sleep(0.05)
        for t in range(10):
            s._playout.put_nowait(pic(rt, t, eos=t == 9))
        await asyncio.sleep(0.35)
        return list(log)
    log = clocked(s, body)
    i0 = next(i for i, (_, it) in enumerate(log) if not is_rest(it))
    seq = items(log)[i0:]
    assert [tick_of(f.bgr_image) for f in seq[:10]] == list(range(10))
    assert seq[9].end_of_speech and is_rest(seq[10]) and seq[10]._vl_resting
    # the first picture comes in the first slot after it arrived
    assert log[i0][0] - log[i0 - 1][0] < 0.03


def test_frames_without_picture_and_errors_go_out_with_the_next_picture():
    rt, s = clock_session()
    err = RuntimeError("engine fault")
    marker = VideoFrame(end_of_speech=False, frame_index=2)
    seq = [pic(rt, 0), pic(rt, 1), marker, pic(rt, 2), pic(rt, 3, eos=True)]

    async def body(task, log):
        for it in seq:
            s._playout.put_nowait(it)
        await asyncio.sleep(0.2)
        s._playout.put_nowait(err)
        s._playout.put_nowait(END)
        await asyncio.wait_for(task, 1)
        return list(log)
    log = clocked(s, body)
    got = [(t, it) for t, it in log if not is_rest(it)]
    assert [it for _, it in got] == seq + [err, END]
    assert got[3][0] - got[2][0] < 0.005  # the picture-less frame and picture 2 share a slot
    assert got[2][0] - got[1][0] > 0.01


def test_barge_in_reset_keeps_only_terminal_items():
    rt, s = clock_session()
    err = ValueError("boom")

    async def body(task, log):
        await asyncio.sleep(0.05)
        for t in range(30):
            s._playout.put_nowait(pic(rt, t))
        await asyncio.sleep(0.05)  # held: too few to start
        s._playout.put_nowait(err)  # terminal: would start playback at once ...
        s._playout_reset = True  # ... but the barge-in came first (it keeps terminal items)
        await asyncio.sleep(0.15)
        assert s._playout_reset is False
        return items(log)
    got = clocked(s, body)
    assert err in got
    assert not [f for f in got if isinstance(f, VideoFrame) and not is_rest(f)]


def test_frames_produced_right_after_a_barge_in_are_played():
    """The next utterance's frames can reach the playout queue before the clock's next pass, one
    of them even taken by the clock's wait: the barge-in drops only what came before it."""
    rt, s = clock_session()
    s._running = True  # interrupt() acts on a running stream

    async def body(task, log):
        await asyncio.sleep(0.05)
        for t in range(30):
            s._playout.put_nowait(pic(rt, t))
        await asyncio.sleep(0.05)  # held: too few to start
        s.interrupt()
        for t in range(100, 105):
            s._playout.put_nowait(pic(rt, t, eos=t == 104))
        await asyncio.sleep(0.3)
        return speech(log)
    got = clocked(s, body)
    assert [tick_of(f.bgr_image) for f in got] == list(range(100, 105))


def test_stop_passes_terminal_items_on_and_drops_frames():
    rt, s = clock_session()
    err = RuntimeError("x")

    async def body(task, log):
        await asyncio.sleep(0.05)
        for t in range(5):
            s._playout.put_nowait(pic(rt, t))
        s._playout.put_nowait(err)
        s._stop_event.set()
        await asyncio.sleep(0.1)
        assert not task.done()  # no end marker yet: the stream plays on
        for t in range(5, 8):
            s._playout.put_nowait(pic(rt, t))
        s._playout.put_nowait(END)
        await asyncio.wait_for(task, 1)
        return items(log)
    got = clocked(s, body)
    assert [it for it in got if not is_rest(it)] == [err, END]


def test_resting_without_runtime_or_picture_makes_no_frame_but_keeps_the_grid():
    rt, s = clock_session()
    s._runtime = None

    async def body(task, log):
        await asyncio.sleep(0.15)
        assert not log
        t_put = asyncio.get_running_loop().time()
        s._playout.put_nowait(END)
        await asyncio.wait_for(task, 1)
        return t_put, list(log)
    t_put, log = clocked(s, body)
    assert items(log) == [END] and log[0][0] - t_put < 0.03


def test_failing_resting_picture_shows_the_last_picture():
    rt, s = clock_session()

    async def body(task, log):
        for t in range(3):
            s._playout.put_nowait(pic(rt, t, eos=t == 2))
        await asyncio.sleep(0.1)
        rt.rest = RuntimeError("no rest")
        await asyncio.sleep(0.1)
        return items(log)
    got = clocked(s, body)
    rests = [f for f in got if getattr(f, "_vl_resting", False)]
    last = [f for f in rests if not is_rest(f)]
    assert last and all(tick_of(f.bgr_image) == 2 for f in last)


def test_clock_frames_share_one_read_only_silence_and_read_only_pictures():
    rt, s = clock_session()

    async def body(task, log):
        await asyncio.sleep(0.06)
        for t in range(36):
            s._playout.put_nowait(pic(rt, t))
        await asyncio.sleep(36 * 0.02 + 0.1)
        return items(log)
    got = clocked(s, body)
    own = [f for f in got if f.source_message_id is None]  # the clock's own frames
    rests = [f for f in own if getattr(f, "_vl_resting", False)]
    held = [f for f in own if not getattr(f, "_vl_resting", False)]
    assert rests and held
    silence = own[0].audio_chunk.data
    assert all(f.audio_chunk.data is silence for f in own)
    assert silence.dtype == np.int16 and silence.shape == (320,) and not silence.any()
    assert all(f.audio_chunk.sample_rate == 16000 and f.audio_chunk.last_chunk is False for f in own)
    with pytest.raises(ValueError):
        silence[0] = 1
    with pytest.raises(ValueError):
        silence.flags.writeable = True
    for f in (rests[0], held[0]):
        with pytest.raises(ValueError):
            f.bgr_image[0, 0, 0] = 1
    assert (rt.rest[0, 0] == [0, 0, 99]).all()
    # the released picture itself is handed on untouched (the consumer's to use)
    assert [f for f in got if f.source_message_id == "m"][0].bgr_image.flags.writeable


def test_start_drops_resting_frames_waiting_on_the_output_queue():
    rt, s = clock_session(out=6)

    async def main():
        task = asyncio.create_task(s._emit_clock())
        await asyncio.sleep(0.2)  # nobody reads: six resting frames wait
        assert s._out_queue.full()
        assert all(is_rest(f) for f in list(s._out_queue._queue))
        for t in range(4):
            s._playout.put_nowait(pic(rt, t, eos=t == 3))
        # the clock is stuck putting one more resting frame; the first get lets that put finish,
        # then the start removes every resting frame still queued
        got = [await asyncio.wait_for(s._out_queue.get(), 1) for _ in range(5)]
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return got
    try:
        got = run(main())
    finally:
        close_session(s)
    assert is_rest(got[0]) and [tick_of(f.bgr_image) for f in got[1:]] == [0, 1, 2, 3]


def test_catch_up_after_a_stalled_consumer_is_limited():
    """20 slots a second, the consumer away for 1.5 s: afterwards the clock serves about half a
    second of slots back to back, not the thirty it missed."""
    rt, s = clock_session(spt=800, out=1)

    async def main():
        loop = asyncio.get_running_loop()
        task = asyncio.create_task(s._emit_clock())
        await asyncio.sleep(0.3)
        drain(s._out_queue)
        await asyncio.sleep(1.5)
        times = []
        t_end = loop.time() + 1.2
        while loop.time() < t_end:
            await asyncio.wait_for(s._out_queue.get(), 1)
            times.append(loop.time())
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return times
    try:
        times = run(main())
    finally:
        close_session(s)
    burst = 1 + next(i for i, g in enumerate(np.diff(times)) if g > 0.02)
    assert 9 <= burst <= 15  # 0.5 s of slots, and the two frames that waited on the queue
    paced = np.diff(times[burst:])
    assert np.median(paced) == pytest.approx(0.05, abs=0.005)


def test_arrivals_do_not_move_the_slot_grid():
    rt, s = clock_session(spt=800)

    async def body(task, log):
        rng = np.random.default_rng(1)
        for t in range(15):  # fewer than 21 pictures: the clock keeps resting
            await asyncio.sleep(float(rng.uniform(0.005, 0.045)))
            s._playout.put_nowait(pic(rt, t))
        return [t for t, _ in log]
    times = np.array(clocked(s, body))
    phase = (times - times[0]) / 0.05
    assert len(times) >= 8 and np.abs(phase - np.round(phase)).max() < 0.15


# -- the early-start test -----------------------------------------------------------------------

@pytest.mark.parametrize("case, starts", [
    ("three_times_real_time", True),  # 102.25 >= 101.89
    ("real_time", False),  # 102.75 < 103.89
    ("real_time_no_r0", False),  # r1 = 1.35 * lag0: 102.75 < 103.485
    ("no_arrival", False),
    ("chunk1_needs_more_audio", False),
    ("chunk1_query_fails", True),
    ("slow_steady_render", False),
])
def test_early_start_with_21_to_35_pictures(case, starts):
    def need_10s(n):
        return 160000

    def fails(n):
        raise RuntimeError("no schedule")
    kw = {"chunk1_needs_more_audio": dict(samples_for_chunk=need_10s),
          "chunk1_query_fails": dict(samples_for_chunk=fails)}.get(case, {})
    rt, s = clock_session(spt=800, **kw)

    async def body(task, log):
        now = asyncio.get_running_loop().time()
        if case in ("three_times_real_time", "chunk1_needs_more_audio", "chunk1_query_fails",
                    "slow_steady_render"):
            s._arr_t0, s._arr_s = now - 1.2, 3.6
        elif case != "no_arrival":
            s._arr_t0, s._arr_s = now - 1.7, 1.7
        s._arr_done = False
        s._m2_r0 = None if case == "real_time_no_r0" else 0.4
        if case == "slow_steady_render":
            s._m2_steady_s = 2.0
        for t in range(21):
            s._playout.put_nowait(pic(rt, t))
        await asyncio.sleep(0.3)
        return speech(log)
    played = clocked(s, body)
    assert bool(played) is starts
    if starts:
        assert [tick_of(f.bgr_image) for f in played] == list(range(len(played)))


@pytest.mark.parametrize("done", [True, False])
def test_early_start_counts_arrival_up_to_its_end_once_marked(done):
    """1.6 s of audio that came in 0.4 s and was marked done: chunk 1's audio is due at the rate
    it arrived (start); unmarked, the same audio counts as arriving over the whole second (wait)."""
    rt, s = clock_session(spt=800)

    async def body(task, log):
        now = asyncio.get_running_loop().time()
        s._arr_t0, s._arr_s, s._arr_done, s._arr_t_end = now - 1.0, 1.6, done, now - 0.6
        s._m2_r0 = 0.4
        for t in range(21):
            s._playout.put_nowait(pic(rt, t))
        await asyncio.sleep(0.2)
        return speech(log)
    assert bool(clocked(s, body)) is done
