"""The live session's API: state, model loading and replacement, intake, arrival record,
properties and settings, first frame."""

import asyncio
import logging
import math
import os
import random
import re
import threading
import time
import types

import numpy as np
import pytest

import velmoria._avatar as av_mod
import velmoria._dorvik as dorvik
from velmoria._avatar import AsyncAvatar
from velmoria._exceptions import ModelLoadError, ModelNotFoundError, RuntimeNotReadyError
from velmoria._models import VideoControl
from tools.avatars import write_fixture
from tests.live_fakes import (FakeRuntime, Fixture, check_carried, collect, drain, is_speech,
                              pcm16, read_again, run, session, until)


def test_module_surface():
    assert av_mod.__all__ == ["AsyncAvatar"]
    consts = dict(
        _SAMPLE_RATE_HZ=16000, _FPS=25, _LOOKBACK_TICKS=3, _STREAM_FLUSH_PAD_TICKS=8,
        _DEFAULT_OUTPUT_SIZE=(1280, 720), _V2_DRAIN_STALL_S=2.0, _V2_FLUSH_PAD_TICKS=16,
        _FIRST_FRAME_WAIT_S=1.0, _FIRST_FRAME_POLL_S=0.01, _SYNC_LEAD_S=0.025,
        _M2_PREROLL_FRAMES=36, _M2_CHUNK0_FRAMES=21, _M2_CHUNK_FRAMES=32, _M2_START_MARGIN_S=0.15,
        _M2_R1_FACTOR=1.35, _M2_FEED_SLICE_SAMPLES=25600, _M2_CATCHUP_S=0.5)
    assert {k: getattr(av_mod, k) for k in consts} == consts
    assert type(av_mod._STREAM_END) is object
    for name in ("_queued_reader", "_i16_to_f32", "_resample_linear"):
        assert callable(getattr(av_mod, name))
    assert av_mod._log.name == "velmoria"


def test_constructor_state():
    async def main():
        with pytest.raises(TypeError):
            AsyncAvatar(0)
        av = AsyncAvatar()
        assert av._output_size == (1280, 720) and av._num_threads == 0
        assert av._fixture is av._runtime is av._model_path is None
        assert av._in_queue.maxsize == 0 and av._out_queue.maxsize == 6
        assert not av._running and av._producer_task is None and av._emitter_task is None
        assert not av._stop_event.is_set() and not av._interrupt_event.is_set()
        assert av._audio_queued is None and len(av._sync_pend) == 0 and av._stream_pushed == 0
        assert av._engine_executor is None and av._playout is None and av._playout_reset is False
        assert not hasattr(av, "_engine_id") and not hasattr(av, "_arr_t0")
        av2 = AsyncAvatar(input_buffer_size=3, output_buffer_size=0, output_size=None, num_threads=2)
        assert av2._in_queue.maxsize == 3 and av2._out_queue.maxsize == 0
        assert av2._output_size is None and av2._num_threads == 2
        # no model: the first request of run() fails, nothing starts
        it = av.run()
        with pytest.raises(RuntimeNotReadyError,
                           match=re.escape("AsyncAvatar: no fixture loaded. Call create(model_path=...).")):
            await it.__anext__()
        assert not av._running and av._producer_task is None and av._engine_executor is None
    run(main())


# -- model loading ----------------------------------------------------------------------------------

def test_create_refusals(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))

    async def main():
        with pytest.raises(ValueError, match=r"^AsyncAvatar\.create: model_path is required$"):
            await AsyncAvatar.create()
        with pytest.raises(ModelNotFoundError) as ei:
            await AsyncAvatar.create(model_path="~/nope.slv")
        assert str(ei.value) == "Solvane model not found: " + os.path.join(str(tmp_path), "nope.slv")
        with pytest.raises(TypeError):
            await AsyncAvatar.create("x")
    run(main())


def test_create_loads_a_fixture_on_a_worker_thread(tmp_path, monkeypatch):
    path = write_fixture(tmp_path / "f.slv", spt=800, width=40, height=30)
    threads = []
    real = AsyncAvatar._load_fixture_blocking

    def spy(self, p):
        threads.append((threading.current_thread() is threading.main_thread(), p,
                        getattr(self, "_engine_id", None)))
        return real(self, p)

    monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", spy)

    async def main():
        av = await AsyncAvatar.create(model_path=tmp_path / "f.slv", output_size=None,
                                      input_buffer_size=2, output_buffer_size=4, num_threads=1,
                                      verbose=True, batch_workers=9, quality="x", identity=object())
        assert threads == [(False, path, "solvane1")]
        assert av._engine_id == "solvane1" and av._fixture is not None and av._runtime is not None
        assert (av.fps, av.frame_width, av.frame_height, av.samples_per_tick) == (20, 40, 30, 800)
        assert av._in_queue.maxsize == 2 and av._out_queue.maxsize == 4 and av._num_threads == 1
        assert not av._running and av._engine_executor is None
        await av.shutdown()
    run(main())


def test_create_errors_propagate_unchanged(tmp_path, monkeypatch):
    write_fixture(tmp_path / "f.slv")
    boom = OSError("manifest unreadable")

    def bad_engine(path):
        raise boom

    monkeypatch.setattr(dorvik, "engine_id_for_path", bad_engine)

    async def main():
        with pytest.raises(OSError) as ei:
            await AsyncAvatar.create(model_path=str(tmp_path / "f.slv"))
        assert ei.value is boom
    run(main())


# -- model replacement ----------------------------------------------------------------------------

def test_set_model_swaps_a_streaming_session(tmp_path):
    a = write_fixture(tmp_path / "a.slv", spt=640)
    b = write_fixture(tmp_path / "b.slv", spt=800, width=20, height=10)

    async def main():
        av = await AsyncAvatar.create(model_path=a, output_size=None)
        got = []
        consumer = asyncio.ensure_future(collect(av, got))
        await until(lambda: av._running and got)
        old_task = av._producer_task
        with pytest.raises(ModelNotFoundError):
            await av.set_model(tmp_path / "missing.slv")
        assert av._running and av._producer_task is old_task and not old_task.done()
        await av.set_model(b)
        assert old_task.done() and not av._running and av._producer_task is None
        await asyncio.wait_for(consumer, 2.0)  # the running iterator ended with the stop
        assert av.fps == 20 and av.samples_per_tick == 800 and av._engine_id == "solvane1"
        await av.push_audio(np.zeros(1600, np.int16).tobytes(), 16000)
        frames = []
        async for f in av.run():
            frames.append(f)
            if f.end_of_speech:
                break
        speech = [f for f in frames if f.source_message_id is not None]
        assert [f.bgr_image.shape for f in speech] == [(10, 20, 3)] * 2
        assert all(len(f.audio_chunk.data) == 800 for f in speech)
        await av.shutdown()
    run(main())


def test_a_reader_that_restarts_run_during_set_model_streams_the_new_model(tmp_path, monkeypatch):
    """A live agent's reader starts run() again as soon as its iterator ends, here while another
    task swaps the model (the load takes a while): the first utterance after set_model returns
    is the new model's, its pictures and its ticks, and so is the one after a later stop()."""
    a = write_fixture(tmp_path / "a.slv", width=40, height=30, spt=640)
    b = write_fixture(tmp_path / "b.slv", width=48, height=36, spt=800)
    load = AsyncAvatar._load_fixture_blocking

    def slow_load(self, path):
        time.sleep(0.2)
        load(self, path)

    monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", slow_load)

    async def main():
        av = await AsyncAvatar.create(model_path=a, output_size=None)
        got, starts = [], []

        async def reader():
            while True:
                starts.append(av._fixture)
                async for f in av.run():
                    if f.source_message_id is not None:
                        got.append(f)
                await asyncio.sleep(0)

        async def utterance():
            del got[:]
            await av.push_audio(pcm16(1600).tobytes(), 16000)
            await until(lambda: any(f.end_of_speech for f in got), 10.0)
            return [(f.bgr_image.shape, len(f.audio_chunk.data)) for f in got if f.bgr_image is not None]

        task = asyncio.ensure_future(reader())
        try:
            await until(lambda: av._running)
            await av.set_model(b)
            assert len(starts) >= 2  # the reader asked for a new stream during the swap
            first = await utterance()
            await av.stop()
            second = await utterance()
        finally:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            await av.shutdown()
        return first, second

    first, second = run(main(), 30.0)
    assert first == second == [((36, 48, 3), 800)] * 2


def test_set_model_on_a_bare_session_loads(tmp_path):
    p = write_fixture(tmp_path / "a.slv")

    async def main():
        av = AsyncAvatar(output_size=None)
        await av.set_model(p)
        assert av._engine_id == "solvane1" and av._fixture.audio_samples_per_tick == 640
        await av.shutdown()
    run(main())


def test_set_model_failed_load_keeps_the_engine_id(tmp_path, monkeypatch):
    """A load that fails leaves the old model and its engine id together."""
    good = write_fixture(tmp_path / "a.slv")
    (tmp_path / "bad.slv").write_bytes(b"nonsense")

    async def main():
        av = await AsyncAvatar.create(model_path=good)
        fx, rt = av._fixture, av._runtime
        monkeypatch.setattr(dorvik, "engine_id_for_path", lambda p: "mirovex2")
        with pytest.raises(Exception):
            await av.set_model(tmp_path / "bad.slv")
        assert av._engine_id == "solvane1" and av._fixture is fx and av._runtime is rt
        assert not av._is_m2_stream() and not av._is_v2_stream()
        await av.shutdown()
    run(main())


def test_set_model_closes_the_runtime_it_replaces_once_the_new_one_loaded(tmp_path, monkeypatch):
    """On the engine thread, after the call it was making; a failed load closes nothing and the
    old model goes on working."""
    path = write_fixture(tmp_path / "b.slv")
    made = []

    def load(self, p):
        if p.endswith("bad.slv"):
            raise ValueError("not a model")
        made.append(FakeRuntime())
        self._fixture, self._runtime = made[-1].fx, made[-1]

    monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", load)
    (tmp_path / "bad.slv").write_bytes(b"x")

    async def main():
        gate = threading.Event()
        old = FakeRuntime(gate=gate)
        av = session(old)
        with pytest.raises(ValueError):
            await av.set_model(tmp_path / "bad.slv")
        assert av._runtime is old and old.closed == 0
        call = asyncio.ensure_future(av._engine(old.push_audio, np.zeros(640, np.float32)))
        await until(lambda: old.busy)
        threading.Timer(0.2, gate.set).start()
        await av.set_model(path)
        await call
        assert av._runtime is made[0] and old.closed == 1 and old.overlaps == []
        assert old.names()[-2:] == ["push_audio", "close"]
        assert old.threads("close") == old.threads("push_audio")
        assert next(iter(old.threads("close"))).startswith("velmoria-engine")
        await av.shutdown()
        assert made[0].closed == 1

        # a session that never rendered closes the old runtime without making an engine thread
        first = FakeRuntime()
        av = session(first)
        await av.set_model(path)
        assert first.closed == 1 and av._engine_executor is None
        assert first.threads("close") != {threading.current_thread().name}
        av.cleanup()
    run(main())


def test_set_model_cancelled_during_stop_does_not_load(tmp_path, monkeypatch):
    p = write_fixture(tmp_path / "a.slv")
    loads = []

    async def slow_producer(self):
        try:
            await asyncio.sleep(30)
        finally:
            await self._emit_out(av_mod._STREAM_END)

    class Slow(AsyncAvatar):
        async def _produce_frames(self):
            # ignores the stop event; only a cancellation ends it
            await slow_producer(self)

    monkeypatch.setattr(Slow, "_load_fixture_blocking",
                        lambda self, path: loads.append(path), raising=False)

    async def main():
        av = session(cls=Slow)
        await av._ensure_running()
        await asyncio.sleep(0)
        task = asyncio.ensure_future(av.set_model(p))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 3.0)
        assert loads == [] and not av._running and av._producer_task is None
        assert av._engine_id == "solvane1"
    run(main())


def test_set_model_cancelled_during_load_keeps_id_and_model_together(tmp_path, monkeypatch):
    p = write_fixture(tmp_path / "b.slv")
    started, release = threading.Event(), threading.Event()

    def slow_load(self, path):
        started.set()
        release.wait(5)
        self._fixture, self._runtime = "fx-b", FakeRuntime()

    monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", slow_load)
    monkeypatch.setattr(dorvik, "engine_id_for_path", lambda path: "solvane2-light")

    async def main():
        av = session()
        task = asyncio.ensure_future(av.set_model(p))
        await until(started.is_set)
        task.cancel()
        await asyncio.sleep(0.05)
        assert not task.done()  # waits for the load it cannot stop
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 3.0)
        assert av._fixture == "fx-b" and av._engine_id == "solvane2-light"
    run(main())


@pytest.mark.parametrize("phase", ["stop", "load"])
@pytest.mark.parametrize("teardown", ["shutdown", "cleanup"])
def test_a_teardown_during_set_model_leaves_nothing_loaded(tmp_path, monkeypatch, teardown, phase):
    """Whether it comes while set_model stops the stream or while the new model loads, the teardown
    wins: no model is loaded, every runtime is closed once, run() is refused and set_model says so;
    a set_model after the teardown loads as ever."""
    p = write_fixture(tmp_path / "b.slv")
    loading, release = threading.Event(), threading.Event()
    made = []

    def slow_load(self, path):
        loading.set()
        assert release.wait(10)
        made.append(FakeRuntime())
        self._fixture, self._runtime = made[-1].fx, made[-1]

    monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", slow_load)

    class Slow(AsyncAvatar):
        async def _produce_frames(self):  # ends a while after the stop
            try:
                await asyncio.sleep(0.3)
            finally:
                await self._emit_out(av_mod._STREAM_END)

    async def main():
        old = FakeRuntime()
        av = session(old, cls=Slow)
        await av._ensure_running()
        swap = asyncio.ensure_future(av.set_model(p))
        if phase == "stop":
            release.set()
            await asyncio.sleep(0.05)
            assert av._running and not loading.is_set()
        else:
            await until(loading.is_set)
        if teardown == "shutdown":
            await av.shutdown()
        else:
            av.cleanup()
        release.set()
        with pytest.raises(ModelLoadError, match="shut down"):
            await asyncio.wait_for(swap, 5.0)
        assert av._fixture is None and av._runtime is None
        assert old.closed == 1 and [rt.closed for rt in made] == ([1] if phase == "load" else [])
        with pytest.raises(RuntimeNotReadyError):
            await av.run().__anext__()
        await av.set_model(p)
        assert av._runtime is made[-1] and made[-1].closed == 0 and old.closed == 1
        await av.shutdown()
    run(main())


def test_two_set_model_calls_at_once_leave_one_model_and_close_every_other_runtime_once(tmp_path,
                                                                                          monkeypatch):
    a, b = write_fixture(tmp_path / "a.slv"), write_fixture(tmp_path / "b.slv")
    made = {}

    def load(self, path):
        time.sleep(0.2 if path == str(a) else 0.05)  # the first call's load ends last
        made[path] = FakeRuntime()
        self._fixture, self._runtime = made[path].fx, made[path]

    monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", load)

    async def main():
        old = FakeRuntime()
        av = session(old)
        await asyncio.gather(av.set_model(a), av.set_model(b))
        assert av._runtime is made[str(a)]
        assert (old.closed, made[str(b)].closed, made[str(a)].closed) == (1, 1, 0)
        await av.shutdown()
    run(main())


@pytest.mark.parametrize("delays", [(0.4, 0.02), (0.4, 0.02, 0.1)], ids=["two", "three"])
def test_a_reader_during_overlapping_set_model_calls_streams_the_model_they_leave(tmp_path,
                                                                                 monkeypatch,
                                                                                 delays):
    """A voice agent's reader asks run() again 30 ms after each iterator ends while it speaks; the
    set_model calls overlap, the first one's load ending last.  No stream starts before they have
    all ended: a model they replace among themselves is never streamed, no runtime is called once
    closed, every runtime is closed once, and the speech after them comes back on the model they
    leave."""
    paths = [tmp_path / f"{k}.slv" for k in range(len(delays))]
    for p in paths:
        p.touch()
    made = {}

    def load(self, path):
        k = [str(p) for p in paths].index(path)
        time.sleep(delays[k])
        made[k] = FakeRuntime(width=40 + 8 * k, height=30 + 6 * k)
        self._fixture, self._runtime = made[k].fx, made[k]

    monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", load)
    monkeypatch.setattr(dorvik, "engine_id_for_path", lambda path: "solvane2-light")

    async def main():
        old = FakeRuntime()
        av = session(old, engine_id="solvane2-light")
        got, errors = [], []

        async def speaker():
            while True:
                await av.push_audio(pcm16(640 * 2).tobytes(), 16000)
                await asyncio.sleep(0.05)

        def speech(shape):
            return sum(1 for f in got if is_speech(f) and f.bgr_image.shape == shape)

        tasks = [asyncio.ensure_future(read_again(av, got, errors)),
                 asyncio.ensure_future(speaker())]
        try:
            await until(lambda: speech((6, 8, 3)))
            swaps = []
            for p in paths:
                swaps.append(asyncio.ensure_future(av.set_model(p)))
                await asyncio.sleep(0.01)
            await asyncio.gather(*swaps)
            assert av._runtime is made[0]
            await until(lambda: speech((30, 40, 3)) >= 10)
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            await av.shutdown()
        assert errors == []
        runtimes = [old, *made.values()]
        assert [rt.closed for rt in runtimes] == [1] * len(runtimes)
        assert [rt.names()[rt.names().index("close") + 1:] for rt in runtimes] == [[]] * len(runtimes)
        # the models replaced before the calls had all ended were never streamed
        assert [made[k].names() for k in range(1, len(delays))] == [["close"]] * (len(delays) - 1)
    run(main(), 30.0)


# -- intake and arrival -------------------------------------------------------------------------

def test_push_audio_notes_and_queues(monkeypatch):
    clock = iter([10.0, 11.0, 12.0, 13.0, 14.0])
    monkeypatch.setattr(av_mod, "time", types.SimpleNamespace(monotonic=lambda: next(clock)))

    async def main():
        av = AsyncAvatar()
        await av.push_audio(b"\x01\x00" * 320, 16000)  # default last_chunk: a whole utterance
        assert (av._arr_t0, av._arr_s, av._arr_done, av._arr_t_end) == (10.0, 0.02, True, 11.0)
        await av.push_audio(b"", 16000, last_chunk=False)  # a new record, nothing added
        assert (av._arr_t0, av._arr_s, av._arr_done, av._arr_t_end) == (12.0, 0.0, False, 11.0)
        await av.push_audio(np.zeros(800, np.int16), 8000, False)  # an int16 array counts its bytes
        assert av._arr_s == pytest.approx(0.1)
        q = drain(av._in_queue)
        assert [type(c) for c in q] == [VideoControl] * 3
        assert [c.audio.last_chunk for c in q] == [True, False, False]
        assert [c.audio.sample_rate for c in q] == [16000, 16000, 8000]
        assert q[0].audio.data.tolist() == [1] * 320 and q[1].audio.data.size == 0
    run(main())


@pytest.mark.parametrize("rate", [None, 0, -16000, 0.0, float("nan"), float("inf")])
def test_push_audio_refuses_rates_that_cannot_resample(rate):
    async def main():
        av = AsyncAvatar()
        with pytest.raises(ValueError, match="sample_rate must be a positive number"):
            await av.push_audio(b"\x00\x00" * 160, rate)
        assert av._in_queue.empty() and not hasattr(av, "_arr_t0") and not hasattr(av, "_arr_done")
    run(main())


def test_push_and_flush_and_bounded_intake():
    async def main():
        av = AsyncAvatar(input_buffer_size=3)
        await av.push("not a control")
        await av.flush()
        t_end = av._arr_t_end
        await av.flush()
        assert av._arr_t_end == t_end and av._arr_done and getattr(av, "_arr_t0", None) is None
        fourth = asyncio.ensure_future(av.push_audio(b"\x00\x00", 16000))
        await asyncio.sleep(0.02)
        assert not fourth.done() and av._in_queue.qsize() == 3
        assert av._in_queue.get_nowait() == "not a control"
        await asyncio.wait_for(fourth, 1.0)
        q = drain(av._in_queue)
        assert q[0].end_of_speech and q[0].audio is None and q[1].end_of_speech
        assert len(q) == 3 and q[2].audio is not None
    run(main())


@pytest.mark.parametrize("case", ["take", "barge-in", "cancelled"])
def test_pushes_on_a_full_input_queue_land_in_the_order_they_began(case):
    """r0 to r3 are pushed from tasks of their own (push_audio, flush, push, push_audio) on an
    input queue bounded to 1: r1 and r2 wait for room, and r3 begins in the step in which a
    take frees a place.  They land in the order they began: after a barge-in that came while old
    pushes filled the queue and waited (none of which lands), and when r1 is cancelled as it
    waits (r1 lands nowhere, the next in line goes on)."""
    def name(c):
        if c.audio is not None:
            return f"r{int(c.audio.data[0])}"
        return c.message_id or "flush"

    async def main():
        av = session(input_buffer_size=1)
        q = av._in_queue
        av._running = case == "barge-in"
        if case == "barge-in":
            for k in range(2):
                asyncio.ensure_future(av.push(VideoControl(end_of_speech=True, message_id="old")))
            await until(lambda: q._putters)
            av.interrupt()
        pushes = [lambda: av.push_audio(np.int16([0]).tobytes(), 16000), av.flush,
                  lambda: av.push(VideoControl(end_of_speech=True, message_id="r2"))]
        tasks = []
        for push in pushes:
            tasks.append(asyncio.ensure_future(push()))
            await asyncio.sleep(0)
        await asyncio.sleep(0.01)
        if case == "cancelled":
            tasks[1].cancel()
        # r3 begins in the step in which the take frees a place, before the woken push resumes
        tasks.append(asyncio.ensure_future(av.push_audio(np.int16([3]).tobytes(), 16000)))
        got = [q.get_nowait()]
        while len(got) < 4 - (case == "cancelled"):
            got.append(await asyncio.wait_for(q.get(), 1.0))
        await asyncio.sleep(0.01)
        assert q.empty()
        return [name(c) for c in got]

    order = run(main())
    assert order == (["r0", "r2", "r3"] if case == "cancelled" else ["r0", "flush", "r2", "r3"])


@pytest.mark.parametrize("bound", [1, 2])
def test_chunks_pushed_from_tasks_of_their_own_are_rendered_in_order(bound):
    """A caller pushes each utterance's chunks from tasks of their own, begun in order in small
    bursts, while the session renders: every utterance comes back whole, in order."""
    rnd = random.Random(bound)
    utterances = [pcm16(640 * 12, seed=k) for k in range(20)]

    async def main():
        av = session(FakeRuntime(), input_buffer_size=bound, output_buffer_size=2)
        per = {}

        async def read():
            ends = 0
            async for f in av.run():
                if f.source_message_id is not None:
                    per.setdefault(f.source_message_id, []).append(f)
                    ends += f.end_of_speech
                    if ends == len(utterances):
                        return

        reader = asyncio.ensure_future(read())
        for pcm in utterances:
            chunks = np.array_split(pcm, 12)
            tasks = []
            for k, chunk in enumerate(chunks):
                tasks.append(asyncio.ensure_future(
                    av.push_audio(chunk.tobytes(), 16000, last_chunk=k == len(chunks) - 1)))
                if rnd.random() < 0.4:
                    await asyncio.sleep(0)
            await asyncio.gather(*tasks)
        await asyncio.wait_for(reader, 10.0)
        await av.shutdown()
        return list(per.values())

    check_carried(run(main(), 30.0), utterances, 640)


def test_arrival_record():
    av = AsyncAvatar.__new__(AsyncAvatar)
    av._note_arrival(0.04)
    t0 = av._arr_t0
    assert (av._arr_s, av._arr_done) == (0.04, False) and t0 is not None
    av._note_arrival(-1.0)
    av._note_arrival(float("nan"))
    assert av._arr_s == 0.04 and av._arr_t0 == t0
    av._arrival_ended()
    t_end = av._arr_t_end
    av._arrival_ended()
    assert av._arr_t_end == t_end and av._arr_done
    av._note_arrival(0.0)  # a record that ended: the next note opens a new one
    assert av._arr_t0 >= t0 and av._arr_s == 0.0 and not av._arr_done and av._arr_t_end == t_end
    av._arrival_dropped()
    assert (av._arr_t0, av._arr_s, av._arr_done, av._arr_t_end) == (None, 0.0, False, t_end)


# -- properties -------------------------------------------------------------------------------------

class _BadFixture:
    @property
    def audio_samples_per_tick(self):
        raise RuntimeError("no geometry")


def test_properties_without_a_model():
    av = AsyncAvatar()
    assert (av.fps, av._engine_fps, av.sample_rate) == (25, 25, 16000)
    assert av.frame_width is None and av.frame_height is None and av.video_graph is None
    assert av.settings.FPS == 25
    with pytest.raises(RuntimeNotReadyError, match=r"^Fixture not loaded; await create\(\) first\.$"):
        av.samples_per_tick


@pytest.mark.parametrize("fx, fps", [
    (Fixture(spt=800), 20), (Fixture(spt=640), 25), (Fixture(spt=600), 26),
    (Fixture(spt=800, sr=100), 1), (Fixture(spt=0), 25), (Fixture(sr=-16000), 25),
    (_BadFixture(), 25)])
def test_frame_rate_from_the_model(fx, fps):
    av = AsyncAvatar()
    av._fixture = fx
    assert av.fps == av._engine_fps == av.settings.FPS == fps


def test_sizes_settings_and_ids():
    av = AsyncAvatar(output_size=(640, 360))
    av._fixture = Fixture(spt=0, width=512, height=256)
    assert (av.frame_width, av.frame_height, av.samples_per_tick) == (640, 360, 0)
    av._output_size = None
    assert (av.frame_width, av.frame_height) == (512, 256)
    s1, s2 = av.settings, av.settings
    assert s1 is not s2 and isinstance(s1, AsyncAvatar._SettingsProxy)
    assert (s1.INPUT_SAMPLE_RATE, s1.PROCESS_IDLE_VIDEO, s1.ALLOW_VIDEO_SCRIPT_UPDATE,
            s1.OUTPUT_WIDTH) == (16000, False, True, 1280)
    assert AsyncAvatar._SettingsProxy().FPS == 25
    tid = av.transaction_id
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", tid)
    assert av.transaction_id == tid
    av._regenerate_transaction_id()
    assert av.transaction_id != tid
    av._transaction_id = ""
    assert av.transaction_id
    assert run(av.start(a=1, b=2)) is None
    with pytest.raises(TypeError):
        av.start(1)
    assert av.set_identity(identity=object()) is None and av.set_identity(3) is None


# -- first frame ------------------------------------------------------------------------------------

class _Polls:
    def __init__(self, answers):
        self.answers = list(answers)
        self.n = 0

    def get_source_frame(self, index):
        assert index == 0
        self.n += 1
        a = self.answers[min(self.n, len(self.answers)) - 1]
        if isinstance(a, BaseException):
            raise a
        return a


def _first(av, caplog):
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="velmoria"):
        out = av.get_first_frame()
    return out, [r.getMessage() for r in caplog.records]


def test_first_frame_at_the_output_size_and_without_a_model(caplog):
    av = AsyncAvatar(output_size=(640, 360))
    out, logs = _first(av, caplog)
    assert out is None and logs == [
        "velmoria: no first frame — no model is loaded (await AsyncVelmoria.create(model_path=...))"]
    av._fixture, av._runtime = Fixture(), _Polls([AssertionError("not asked")])
    out, logs = _first(av, caplog)
    assert out.shape == (360, 640, 3) and out.dtype == np.uint8 and not out.any() and logs == []
    av = AsyncAvatar()
    av._fixture, av._runtime = Fixture(), _Polls([None])
    assert _first(av, caplog)[0].shape == (720, 1280, 3)


def test_first_frame_polls_the_runtime(caplog, monkeypatch):
    monkeypatch.setattr(av_mod, "_FIRST_FRAME_WAIT_S", 0.2)
    pic = np.ones((4, 5, 3), np.uint8)
    av = AsyncAvatar(output_size=None)
    av._fixture, av._runtime = Fixture(width=512, height=256), _Polls([None, np.zeros(0), pic])
    out, logs = _first(av, caplog)
    assert out is pic and av._runtime.n == 3 and logs == []

    av._runtime = _Polls([np.zeros(0)])
    out, logs = _first(av, caplog)
    assert out.shape == (256, 512, 3) and not out.any() and av._runtime.n > 5
    assert logs == ["velmoria: the engine produced no resting frame in 0.2s; reporting this "
                    "model's own 512x256 geometry with a blank frame so the session can still start"]

    av._runtime = _Polls([ValueError("not ready")])
    out, logs = _first(av, caplog)
    assert out.shape == (256, 512, 3) and len(logs) == 2
    assert logs[0] == "velmoria: the engine had no resting frame after 0.2s (ValueError: not ready)"

    av._fixture = Fixture(width=0, height=7)
    av._runtime = _Polls([None])
    out, logs = _first(av, caplog)
    assert out is None and logs == ["velmoria: no first frame — this model reports a 0x7 frame size"]

    av._fixture = object()
    out, logs = _first(av, caplog)
    assert out is None and len(logs) == 1 and logs[0].startswith(
        "velmoria: no first frame — this model cannot say how big a frame is (AttributeError: ")


@pytest.mark.parametrize("timeout", [0.0, -1.0])
def test_wait_source_frame_polls_once(timeout):
    av = AsyncAvatar(output_size=None)
    av._runtime = _Polls([None, np.ones(3)])
    assert av._wait_source_frame(timeout) is None and av._runtime.n == 1
    av._runtime = _Polls([np.ones(3)])
    assert av._wait_source_frame(timeout).size == 3


def test_close_math_of_arrival_seconds():
    """The seconds noted for a chunk are its 16-bit samples over its rate, in double precision."""
    async def main():
        av = AsyncAvatar()
        await av.push_audio(b"\x00\x00" * 441, 44100, False)
        assert math.isclose(av._arr_s, 441 / 44100, rel_tol=0, abs_tol=0)
    run(main())
