"""Stream start, barge-in, stop and teardown of the live session, with a fake runtime: what each
leaves behind, what a consumer inside run() receives, and failures and cancellations on the way."""

import asyncio
import logging
import threading
import time
import types

import numpy as np
import pytest

import velmoria._avatar as av_mod
import velmoria._avatar.session as session_mod
from velmoria._avatar import AsyncAvatar
from velmoria._models import VideoControl, VideoFrame
from tests.live_fakes import FakeRuntime, drain, heartbeat, pcm16, run, session, tick_of, until

END = av_mod._STREAM_END


@pytest.fixture(autouse=True)
def fake_core(monkeypatch):
    """New runtimes (after a barge-in) are fakes too."""
    monkeypatch.setattr(av_mod, "_core", types.SimpleNamespace(Runtime=lambda fx: FakeRuntime(fx=fx)))


def frame(i=0):
    return VideoFrame(bgr_image=np.zeros((2, 2, 3), np.uint8), audio_chunk=None, frame_index=i)


class Scripted(AsyncAvatar):
    """A session whose producer follows the test's script instead of rendering."""

    script = None

    async def _produce_frames(self):
        try:
            await type(self).script(self)
        finally:
            await self._emit_out(END)


async def _ignore_stop(self):
    """Runs until cancelled."""
    await asyncio.sleep(60)


async def _until_stopped(self):
    await self._stop_event.wait()


async def consume(av, out, gate=None):
    """Collect run()'s frames into `out`; with `gate`, wait on it after each frame (a busy
    consumer).  Returns how the iteration ended."""
    try:
        async for f in av.run():
            out.append(f)
            if gate is not None:
                await gate.wait()
    except Exception as exc:
        return exc
    return "end"


# -- stream start ---------------------------------------------------------------------------------

@pytest.mark.parametrize("engine, size, m2", [
    ("mirovex2", None, True), ("mirovex2", (64, 48), False), ("solvane1", None, False),
    ("solvane2-light", None, False)])
def test_stream_start_tasks(engine, size, m2):
    async def main():
        av = session(engine_id=engine, output_size=size)
        old_stop, old_int = av._stop_event, av._interrupt_event
        old_stop.set()
        await av._ensure_running()
        assert av._running and av._stop_event is not old_stop and av._interrupt_event is not old_int
        assert not av._stop_event.is_set()
        assert av._producer_task.get_name() == "velmoria-solvane-async-producer"
        if m2:
            assert av._emitter_task.get_name() == "velmoria-m2-playout-clock"
            assert isinstance(av._playout, asyncio.Queue) and av._playout.maxsize == 0
        else:
            assert av._emitter_task is None and av._playout is None
        producer, stop_ev = av._producer_task, av._stop_event
        await av._ensure_running()  # a second iterator starts nothing
        assert av._producer_task is producer and av._stop_event is stop_ev
        tasks = {t.get_name() for t in asyncio.all_tasks()}
        assert ("velmoria-m2-playout-clock" in tasks) == m2
        await av.stop()
        assert av._producer_task is None and av._emitter_task is None and av._playout is None
        await av._ensure_running()
        assert av._producer_task is not producer and not av._stop_event.is_set()
        await av.shutdown()
    run(main())


def test_a_failed_producer_blocks_new_streams_until_stop():
    async def fail(self):
        raise RuntimeError("render failed")

    class Failing(Scripted):
        async def _produce_frames(self):
            try:
                await fail(self)
            except Exception as exc:
                await self._emit_out(exc)
            finally:
                await self._emit_out(END)

    async def main():
        av = session(cls=Failing)
        with pytest.raises(RuntimeError, match="render failed"):
            async for _ in av.run():
                pass
        first = av._producer_task
        async for _ in av.run():  # the failed stream's end marker ends it; nothing new starts
            pytest.fail("no frame expected")
        assert av._producer_task is first and av._running
        await av.stop()
        with pytest.raises(RuntimeError):
            async for _ in av.run():
                pass
        assert av._producer_task is not first
        await av.shutdown()
    run(main())


def test_a_new_stream_waits_for_an_engine_call_a_stop_gave_up_on_without_holding_the_loop(
        monkeypatch):
    """The engine thread is stuck in a push when stop() gives up on the producer: the next
    iterator's first request waits for that call while the loop goes on serving (a heartbeat
    every 10 ms), and the stream it starts renders the next utterance whole, its runtime never
    reset while the call ran."""
    monkeypatch.setattr(session_mod, "_STOP_WAIT_S", 0.2)
    monkeypatch.setattr(session_mod, "_STOP_CANCEL_WAIT_S", 0.1)
    gate = threading.Event()
    rt = FakeRuntime(gate=gate)
    speech = pcm16(640 * 6, seed=3)

    async def main():
        av = session(rt)
        reader = asyncio.ensure_future(consume(av, []))
        await av.push_audio(pcm16(640 * 8).tobytes(), 16000)
        await until(lambda: rt.busy)
        await av.stop()
        assert await asyncio.wait_for(reader, 1.0) == "end" and rt.busy
        beats = []
        hb = asyncio.ensure_future(heartbeat(beats, 0.01))
        await asyncio.sleep(0.02)
        threading.Timer(1.0, gate.set).start()
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        await av.push_audio(speech.tobytes(), 16000)
        await until(lambda: any(f.end_of_speech and f.source_message_id for f in got))
        hb.cancel()
        await av.shutdown()
        await asyncio.wait_for(reader, 1.0)
        return beats, got

    beats, got = run(main())
    assert max(np.diff(beats)) < 0.5
    spoken = [f for f in got if f.source_message_id]
    np.testing.assert_array_equal(np.concatenate([f.audio_chunk.data for f in spoken]), speech)
    assert rt.overlaps == []


@pytest.mark.parametrize("engine", ["solvane1", "solvane2-light"])
@pytest.mark.parametrize("reply", ["the same", "the same opening"])
def test_the_reply_after_a_stop_that_cut_a_composed_one_comes_back_whole(engine, reply):
    """A stop cuts a composed reply while the producer waits for room, and leaves its end
    control queued for the next stream; the next reply, the same speech again or opening with
    the same samples, comes back whole with the pictures a fresh session draws, then ends."""
    rt = FakeRuntime(640)
    cut = pcm16(640 * 12, seed=1)
    nxt = cut if reply == "the same" else np.concatenate([cut[:640 * 2], pcm16(640 * 7, seed=2)])

    async def main():
        av = session(rt, engine_id=engine, output_size=(8, 6), output_buffer_size=1)
        busy, old = asyncio.Event(), []
        reader = asyncio.ensure_future(consume(av, old, busy))
        await av.push_audio(cut.tobytes(), 16000)
        await until(lambda: old and av._out_queue.full() and av._out_queue._putters)
        await av.stop()
        busy.set()
        assert await asyncio.wait_for(reader, 1.0) == "end" and av._in_queue.qsize() == 1
        await av.push_audio(nxt.tobytes(), 16000)
        got = []
        async for f in av.run():
            if f.source_message_id is not None:
                got.append(f)
                if f.end_of_speech:
                    break
        await av.shutdown()
        return got

    got = run(main())
    speech = [f for f in got if f.bgr_image is not None]
    n = nxt.size // 640
    assert [f.frame_index for f in speech] == list(range(n))
    assert [tick_of(f.bgr_image) for f in speech] == list(range(n))
    np.testing.assert_array_equal(np.concatenate([f.audio_chunk.data for f in speech]), nxt)
    assert [f.end_of_speech for f in got].count(True) == 1 and got[-1].end_of_speech


# -- barge-in ------------------------------------------------------------------------------------

def test_interrupt_before_the_stream_leaves_controls_queued():
    async def main():
        av = session()
        for _ in range(3):
            await av.push_audio(pcm16(640).tobytes(), 16000, False)
        av.interrupt()
        assert av._in_queue.qsize() == 3 and not av._interrupt_event.is_set()
        await av.flush()
        got = []
        async for f in av.run():
            got.append(f)
            if f.end_of_speech:
                break
        assert [f.frame_index for f in got if f.source_message_id] == [0, 1, 2]
        await av.shutdown()
    run(main())


def test_interrupt_on_an_m2_stream():
    async def main():
        av = session(cls=Scripted, engine_id="mirovex2")
        Scripted.script = _until_stopped
        await av._ensure_running()
        await av.push_audio(b"\x00\x00" * 800, 16000, False)
        av._out_queue.put_nowait(frame(0))
        av._playout.put_nowait(frame(1))
        av._sync_pend.append((0.0, frame(2), 1))
        av._m2_r0 = 0.3
        for _ in range(2):
            av.interrupt()
        assert av._in_queue.empty() and av._out_queue.empty() and av._playout.empty()
        assert not av._sync_pend and av._playout_reset is True and av._m2_r0 is None
        assert (av._arr_t0, av._arr_s, av._arr_done) == (None, 0.0, False)
        assert av._interrupt_event.is_set() and av._running and not av._stop_event.is_set()
        await av.shutdown()
    run(main())


def test_interrupt_keeps_end_markers_and_errors_for_the_consumer():
    async def main():
        av = session(cls=Scripted)
        Scripted.script = _until_stopped
        err = RuntimeError("late failure")
        await av._ensure_running()
        for it in (frame(0), err, frame(1), END):
            av._out_queue.put_nowait(it)
        av._out_slot.append((0, frame(2)))
        av.interrupt()
        assert drain(av._out_queue) == [err, END] and not av._out_slot
        av._out_slot.append((0, END))
        av.interrupt()
        assert list(av._out_slot) == [(0, END)]
        await av.shutdown()

        # a consumer woken for the producer's last items, which a barge-in then drains, still
        # gets the end marker
        go = asyncio.Event()

        class EndThenBargeIn(AsyncAvatar):
            async def _produce_frames(self):
                await go.wait()
                await self._emit_out(frame(5))
                await self._emit_out(END)
                self.interrupt()

        av = session(cls=EndThenBargeIn)
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        await until(lambda: av._running)
        await asyncio.sleep(0.02)
        go.set()
        assert await asyncio.wait_for(reader, 1.0) == "end" and got == []
        await av.shutdown()
    run(main())


def test_interrupt_mid_utterance_resumes_cleanly():
    async def main():
        rt = FakeRuntime()
        av = session(rt, output_buffer_size=0)
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        await av.push_audio(pcm16(640 * 10, seed=1).tobytes(), 16000, False)
        await until(lambda: any(f.source_message_id for f in got))
        av.interrupt()
        await until(lambda: not av._interrupt_event.is_set())
        assert av._runtime is not rt  # a fresh runtime for the next utterance
        n = len(got)
        speech = pcm16(640 * 2, seed=2)
        await av.push_audio(speech.tobytes(), 16000)
        await until(lambda: any(f.end_of_speech for f in got[n:]))
        new = [f for f in got[n:] if f.source_message_id and f.audio_chunk is not None]
        assert [f.frame_index for f in new] == [0, 1]
        np.testing.assert_array_equal(np.concatenate([f.audio_chunk.data for f in new]), speech)
        await av.shutdown()
        assert await asyncio.wait_for(reader, 2.0) == "end"
    run(main())


@pytest.mark.parametrize("taken_before", [False, True], ids=["reply-taken", "old-control-taken"])
def test_a_control_after_a_barge_in_belongs_to_the_next_utterance(taken_before):
    """The producer waits for input (1 s with an output size) when the barge-in comes and the
    reply follows at once.  The reply is rendered whole, with its end of speech; a control queued
    before the barge-in, even one the wait had already taken off the queue, is not."""
    async def main():
        rt = FakeRuntime()
        av = session(rt, output_size=(16, 12), output_buffer_size=0)
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        await av.push_audio(pcm16(640 * 8, seed=1).tobytes(), 16000, False)
        await until(lambda: any(f.source_message_id for f in got))
        await asyncio.sleep(0.05)  # the producer waits for more speech
        old = VideoControl.from_audio(pcm16(640 * 8, seed=3), 16000, True)
        if taken_before:
            av._in_queue.put_nowait(old)
            while not av._in_queue.empty():  # the wait takes it; the producer resumes later
                await asyncio.sleep(0)
        av.interrupt()
        reply = pcm16(640 * 5 + 100, seed=2)
        await av.push_audio(reply.tobytes(), 16000)
        await until(lambda: any(f.end_of_speech for f in got))
        ids = {f.source_message_id for f in got}
        assert old.message_id not in ids
        new = [f for f in got if f.source_message_id not in (None, got[0].source_message_id)]
        assert [f.frame_index for f in new] == list(range(6))
        assert [f.end_of_speech for f in new] == [False] * 5 + [True]
        back = np.concatenate([f.audio_chunk.data for f in new])
        np.testing.assert_array_equal(back[:reply.size], reply)
        await av.shutdown()
        assert await asyncio.wait_for(reader, 2.0) == "end"
    run(main())


# -- stop -----------------------------------------------------------------------------------------

def test_stop_when_not_running_does_nothing():
    async def main():
        av = session()
        await av.stop()
        await av.stop()
        assert av._in_queue.empty() and not av._stop_event.is_set()
    run(main())


def test_stop_ends_a_waiting_producer():
    async def main():
        av = session(output_size=None)
        await av._ensure_running()
        await asyncio.sleep(0.1)  # the producer waits for input, resting frames pile up
        producer, interrupt_ev = av._producer_task, av._interrupt_event
        await asyncio.wait_for(av.stop(), 1.0)
        assert producer.done() and not producer.cancelled()
        assert not av._running and av._producer_task is None and av._out_queue.empty()
        assert av._stop_event.is_set() and av._interrupt_event is interrupt_ev
        assert av._in_queue.empty()  # the end-of-speech control was taken
        assert av._fixture is not None and av._engine_executor is None
        await av.stop()
    run(main())


def test_stop_with_a_full_input_queue_sends_no_control():
    async def main():
        av = session(cls=Scripted, input_buffer_size=1)
        Scripted.script = _until_stopped
        await av._ensure_running()
        await av.push_audio(b"\x00\x00", 16000)
        await asyncio.wait_for(av.stop(), 1.0)
        q = drain(av._in_queue)
        assert len(q) == 1 and q[0].audio is not None and not av._running
    run(main())


def test_stop_cancels_a_producer_that_does_not_end(monkeypatch):
    monkeypatch.setattr(session_mod, "_STOP_WAIT_S", 0.2)
    monkeypatch.setattr(session_mod, "_STOP_CANCEL_WAIT_S", 0.2)

    async def main():
        av = session(cls=Scripted, output_buffer_size=1)
        Scripted.script = _ignore_stop
        await av._ensure_running()
        await asyncio.sleep(0)
        t0 = asyncio.get_running_loop().time()
        await av.stop()
        assert 0.15 < asyncio.get_running_loop().time() - t0 < 1.0
        assert not av._running and av._producer_task is None and av._out_queue.empty()

    run(main())


@pytest.mark.parametrize("engine", ["solvane1", "mirovex2"])
def test_a_producer_that_ended_with_an_error_does_not_wedge_stop(engine):
    async def main():
        class Broken(AsyncAvatar):
            async def _produce_frames(self):
                raise KeyError("producer bug")

        rt = FakeRuntime()
        av = session(rt, cls=Broken, engine_id=engine)
        await av._ensure_running()
        await asyncio.sleep(0.01)
        with pytest.raises(KeyError, match="producer bug"):
            await av.stop()
        assert not av._running and av._producer_task is None and av._emitter_task is None
        assert av._playout is None and av._out_queue.empty()
        await av.stop()  # nothing left to stop

        await av._ensure_running()
        await asyncio.sleep(0.01)
        with pytest.raises(KeyError):
            await av.shutdown()
        assert rt.closed == 1 and av._runtime is None and av._fixture is None
        assert av._engine_executor is None
        await av.shutdown()
        av.cleanup()
        assert rt.closed == 1
    run(main())


def test_stop_finishes_then_raises_the_cancellation_of_its_caller():
    async def main():
        av = session(cls=Scripted)
        Scripted.script = _ignore_stop
        await av._ensure_running()
        await asyncio.sleep(0)
        producer = av._producer_task
        stopper = asyncio.ensure_future(av.stop())
        await asyncio.sleep(0.05)
        stopper.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(stopper, 2.0)
        assert producer.cancelled() and not av._running and av._producer_task is None

        # shutdown releases the runtime even so
        rt = av._runtime
        await av._ensure_running()
        await asyncio.sleep(0)
        closer = asyncio.ensure_future(av.shutdown())
        await asyncio.sleep(0.05)
        closer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(closer, 2.0)
        assert rt.closed == 1 and av._runtime is None and not av._running
    run(main())


def test_stop_ignores_a_producer_cancelled_by_someone_else():
    async def main():
        av = session(cls=Scripted)
        Scripted.script = _ignore_stop
        await av._ensure_running()
        await asyncio.sleep(0)
        av._producer_task.cancel()
        await asyncio.wait_for(av.stop(), 1.0)  # returns normally
        assert not av._running
    run(main())


def test_a_consumer_inside_run_ends_when_stop_drains_its_end_marker():
    async def main():
        # waiting on the queue
        av = session(cls=Scripted)
        Scripted.script = _until_stopped
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        await until(lambda: av._running)
        await asyncio.sleep(0.02)
        await av.stop()
        assert await asyncio.wait_for(reader, 1.0) == "end"
        assert av._out_queue.empty()

        # busy with a frame while the stop drains the error and the end marker
        async def fail_on_stop(self):
            await self._emit_out(frame(0))
            await self._stop_event.wait()
            await self._emit_out(RuntimeError("engine died"))
        Scripted.script = fail_on_stop
        gate = asyncio.Event()
        got = []
        reader = asyncio.ensure_future(consume(av, got, gate))
        await until(lambda: got)
        await av.stop()
        gate.set()
        res = await asyncio.wait_for(reader, 1.0)
        assert isinstance(res, RuntimeError) and str(res) == "engine died"
        await av.shutdown()
    run(main())


def test_stop_with_no_consumer_leaves_the_queue_empty():
    async def main():
        av = session(cls=Scripted)
        Scripted.script = _until_stopped
        await av._ensure_running()
        await av.stop()
        assert av._out_queue.empty() and not av._out_slot
    run(main())


def test_a_stale_end_marker_never_ends_a_later_stream():
    async def main():
        av = session(output_size=None)
        av.cleanup()  # never started: nothing queued
        assert av._out_queue.empty()
        av = session(output_size=None)
        await av._ensure_running()
        av.cleanup()
        assert drain(av._out_queue)[:1] == [END]
        av._out_queue.put_nowait(END)  # as left by the cancelled producer
        rt = FakeRuntime()
        av._fixture, av._runtime = rt.fx, rt  # a model loaded again
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        await av.push_audio(pcm16(1280).tobytes(), 16000)
        await until(lambda: any(f.end_of_speech for f in got))
        assert not reader.done()
        # an end marker from a producer that is not the stream's own is skipped
        av._out_queue.put_nowait(END)
        await asyncio.sleep(0.1)
        assert not reader.done() and av._running
        await av.stop()
        assert await asyncio.wait_for(reader, 1.0) == "end"
        av.cleanup()
    run(main())


# -- teardown ----------------------------------------------------------------------------------

def test_cleanup_ends_the_consumer_and_drops_queued_frames():
    async def main():
        av = session(cls=Scripted, engine_id="mirovex2")
        Scripted.script = _ignore_stop
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        await until(lambda: av._running)
        await asyncio.sleep(0.02)
        producer, clock = av._producer_task, av._emitter_task
        rt = av._runtime
        av.cleanup()
        assert not av._running and av._producer_task is None and av._emitter_task is None
        assert av._playout is None and av._stop_event.is_set()
        assert av._fixture is None and av._runtime is None and rt.closed == 1
        assert await asyncio.wait_for(reader, 1.0) == "end"
        await asyncio.sleep(0)
        assert producer.cancelled() and clock.cancelled()

        av = session(cls=Scripted)
        await av._ensure_running()
        for i in range(3):
            av._out_queue.put_nowait(frame(i))
        av.cleanup()
        assert av._out_queue.get_nowait() is END
    run(main())


def test_teardown_waits_for_the_engine_call_in_progress():
    async def main():
        gate = threading.Event()
        rt = FakeRuntime(gate=gate)
        av = session(rt)
        call = asyncio.ensure_future(av._engine(rt.push_audio, np.zeros(10, np.float32)))
        await until(lambda: rt.busy)
        threading.Timer(0.2, gate.set).start()
        t0 = asyncio.get_running_loop().time()
        av.cleanup()
        assert asyncio.get_running_loop().time() - t0 >= 0.15
        assert rt.names()[-1] == "close" and rt.overlaps == [] and rt.closed == 1
        await call
    run(main())


class HostRuntime(FakeRuntime):
    """A runtime in a host process that has stopped answering: an engine call in progress
    returns only once close() has ended the host (or after 10 s)."""

    def __init__(self):
        super().__init__()
        self.host_ended = threading.Event()
        self.order = []

    def push_audio(self, samples):
        self.order.append("push")
        self.host_ended.wait(10.0)
        self.order.append("push returned")

    def close(self):
        self.order.append("close")
        self.host_ended.set()
        super().close()


@pytest.mark.parametrize("teardown", ["cleanup", "shutdown"])
def test_a_host_runtime_is_closed_before_the_engine_thread_is_waited_for(teardown):
    async def main():
        rt = HostRuntime()
        av = session(rt, engine_id="mirovex2")
        call = asyncio.ensure_future(av._engine(rt.push_audio, np.zeros(10, np.float32)))
        await until(lambda: rt.order)
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        if teardown == "cleanup":
            av.cleanup()
        else:
            await av.shutdown()
        assert loop.time() - t0 < 5.0
        assert rt.order == ["push", "close", "push returned"] and rt.closed == 1
        assert av._engine_executor is None and av._runtime is None
        await call
    run(main())


@pytest.mark.parametrize("teardown", ["stop", "cleanup", "shutdown"])
def test_teardown_ends_every_iterator_whatever_room_the_output_queue_has(teardown):
    async def main():
        av = session(cls=Scripted, output_buffer_size=1)
        Scripted.script = _until_stopped
        readers = [asyncio.ensure_future(consume(av, [])) for _ in range(3)]
        await until(lambda: av._running)
        await asyncio.sleep(0.02)
        if teardown == "cleanup":
            av.cleanup()
        else:
            await getattr(av, teardown)()
        assert await asyncio.wait_for(asyncio.gather(*readers), 2.0) == ["end"] * 3
        av.cleanup()
    run(main())


def test_an_iterator_ended_by_a_stop_reads_nothing_of_the_next_stream():
    async def main():
        av = session(output_buffer_size=0)
        gate = asyncio.Event()
        old = []
        busy = asyncio.ensure_future(consume(av, old, gate))  # holds its first frame
        await until(lambda: old)
        await av.stop()
        got = []
        reader = asyncio.ensure_future(consume(av, got))
        speech = pcm16(640 * 4, seed=5)
        await av.push_audio(speech.tobytes(), 16000)
        await until(lambda: any(f.end_of_speech for f in got))
        gate.set()
        assert await asyncio.wait_for(busy, 1.0) == "end" and len(old) == 1
        spoken = [f for f in got if f.source_message_id]
        np.testing.assert_array_equal(np.concatenate([f.audio_chunk.data for f in spoken]), speech)
        await av.shutdown()
        assert await asyncio.wait_for(reader, 2.0) == "end"
    run(main())


@pytest.mark.parametrize("order", [
    ("cleanup", "cleanup"), ("shutdown", "shutdown"), ("shutdown", "cleanup"),
    ("cleanup", "shutdown")])
@pytest.mark.parametrize("started", [False, True])
def test_repeated_teardown_closes_once(order, started):
    async def main():
        rt = FakeRuntime()
        av = session(rt)
        if started:
            await av._ensure_running()
            await asyncio.sleep(0.05)
        for what in order:
            if what == "cleanup":
                av.cleanup()
            else:
                await av.shutdown()
        assert rt.closed == 1 and av._fixture is None and av._runtime is None
        if not started:
            assert av._out_queue.empty()
        assert av.fps == 25 and av.frame_width is None
    run(main())


def test_release_failures(caplog):
    async def main():
        rt = FakeRuntime(close_error=RuntimeError("driver gone"))
        av = session(rt)
        with caplog.at_level(logging.WARNING, logger="velmoria"):
            av.cleanup()
        assert [r.getMessage() for r in caplog.records] == [
            "velmoria: releasing the engine failed (RuntimeError: driver gone)"]
        assert av._fixture is None and av._runtime is None
        caplog.clear()
        av = session()
        av._runtime = object()  # no close()
        with caplog.at_level(logging.WARNING, logger="velmoria"):
            await av.shutdown()
        assert caplog.records == [] and av._runtime is None
    run(main())


def test_a_cancelled_consumer_stays_cancelled_when_the_stop_fails():
    class Broken(AsyncAvatar):
        async def _produce_frames(self):
            raise KeyError("producer bug")

    async def main():
        av = session(cls=Broken)
        reader = asyncio.ensure_future(consume(av, []))
        await until(lambda: av._running and av._producer_task.done())
        reader.cancel()
        with pytest.raises(asyncio.CancelledError):  # not the producer's KeyError
            await asyncio.wait_for(reader, 2.0)
        assert not av._running and av._producer_task is None
    run(main())
