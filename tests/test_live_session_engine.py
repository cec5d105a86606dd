"""The engine thread, which runtime call runs on which thread, the stream-kind tests, the runtime
refresh between utterances, and sample conversion."""

import asyncio
import logging
import threading
import types

import numpy as np
import pytest

import velmoria._avatar as av_mod
import velmoria._dorvik as dorvik
from velmoria._avatar import AsyncAvatar
from velmoria._models import INT16_MAX
from tests.live_fakes import FakeRuntime, Fixture, collect, pcm16, run, session, until

MAIN = threading.main_thread().name


# -- engine thread --------------------------------------------------------------------------------

def test_engine_thread_runs_calls_one_at_a_time_in_order():
    async def main():
        av = session()
        assert av._engine_executor is None
        log = []

        def work(tag, delay):
            log.append(("in", tag, threading.current_thread().name))
            threading.Event().wait(delay)
            log.append(("out", tag))
            return tag * 2

        a = asyncio.ensure_future(av._engine(work, 1, 0.05))
        b = asyncio.ensure_future(av._engine(work, 2, 0.0))
        assert await asyncio.gather(a, b) == [2, 4]
        assert [e[:2] for e in log] == [("in", 1), ("out", 1), ("in", 2), ("out", 2)]
        names = {e[2] for e in log if e[0] == "in"}
        assert len(names) == 1 and names.pop().startswith("velmoria-engine")

        def boom():
            raise ValueError("pull_frame: status=6")
        with pytest.raises(ValueError, match=r"^pull_frame: status=6$"):
            await av._engine(boom)
        first = av._engine_executor
        av._close_runtime()
        assert av._engine_executor is None
        assert await av._engine(lambda: threading.current_thread().name) != MAIN
        assert av._engine_executor is not first
        av._close_runtime()
    run(main())


@pytest.mark.parametrize("size", [None, (32, 24)])
def test_which_runtime_call_runs_on_which_thread(size):
    async def main():
        rt = FakeRuntime()
        av = session(rt, engine_id="solvane2-light", output_size=size, output_buffer_size=0)
        got = []
        reader = asyncio.ensure_future(collect(av, got))
        await av.push_audio(pcm16(640 * 5).tobytes(), 16000)
        await until(lambda: any(f.end_of_speech for f in got))
        av.interrupt()
        await until(lambda: not av._interrupt_event.is_set())
        av.get_first_frame()
        await av.shutdown()
        await asyncio.wait_for(reader, 2.0)
        engine = {"push_audio", "pull_frame", "end_utterance"}
        for name in set(rt.names()):
            threads = rt.threads(name)
            if name in engine:
                assert len(threads) == 1 and threads.pop().startswith("velmoria-engine"), name
            else:
                assert threads == {MAIN}, name
        expected = {"reset_stream", "close"} | (
            {"push_audio", "pull_frame", "end_utterance", "ticks_available"} if size is None
            else {"tick_compose_to_size"})
        assert expected <= set(rt.names())
    run(main())


def test_the_loop_keeps_running_while_the_engine_renders():
    async def main():
        gate = threading.Event()
        rt = FakeRuntime(gate=gate)
        av = session(rt)
        call = asyncio.ensure_future(av._engine(rt.push_audio, np.zeros(640, np.float32)))
        await until(lambda: rt.busy)
        beats = 0
        for _ in range(5):
            await asyncio.sleep(0.01)
            beats += 1
            assert rt.get_source_frame(-1) is not None and rt.ticks_available() == 0
        assert beats == 5 and not call.done()
        gate.set()
        await call
        assert rt.ticks_available() == 1
        av.cleanup()
    run(main())


def test_a_new_stream_waits_for_an_engine_call_a_stop_gave_up_on():
    """A rendering call still running when its producer was cancelled must have returned before
    the next stream's producer resets the runtime on the event-loop thread."""
    async def main():
        gate = threading.Event()
        rt = FakeRuntime(gate=gate, gate_on=("pull_frame",))
        av = session(rt, engine_id="solvane2-light")
        got = []
        reader = asyncio.ensure_future(collect(av, got))
        await av.push_audio(pcm16(640 * 5).tobytes(), 16000)
        await until(lambda: rt.busy)  # the producer waits on pull_frame
        stopper = asyncio.ensure_future(av.stop())
        await asyncio.sleep(0.05)
        stopper.cancel()  # the producer is cancelled while pull_frame still runs
        with pytest.raises(asyncio.CancelledError):
            await stopper
        assert rt.busy and not av._running
        await asyncio.wait_for(reader, 1.0)
        threading.Timer(0.2, gate.set).start()
        await av._ensure_running()  # blocks until that call has returned
        assert not rt.busy
        av._interrupt_event.set()   # the producer refreshes (resets) the runtime at once
        await until(lambda: not av._interrupt_event.is_set())
        assert rt.overlaps == [] and "reset_stream" in rt.names()
        await av.shutdown()
    run(main())


# -- stream kind and runtime refresh -------------------------------------------------------------

@pytest.mark.parametrize("engine, size, m2, v2", [
    ("mirovex2", None, True, True), ("mirovex2", (1280, 720), False, True),
    ("solvane1", None, False, False), ("solvane2-light", None, False, True),
    ("solvane2-golden", (640, 360), False, True), ("solvane2-unified", None, False, True)])
def test_stream_kind(engine, size, m2, v2):
    av = AsyncAvatar(output_size=size)
    av._engine_id = engine
    assert (av._is_m2_stream(), av._is_v2_stream()) == (m2, v2)


def test_unset_engine_id(monkeypatch):
    asked = []
    monkeypatch.setattr(dorvik, "is_v2_engine", lambda e: asked.append(e) or 0)
    av = AsyncAvatar(output_size=None)
    assert av._is_m2_stream() is False and av._is_v2_stream() is False and asked == [None]


def test_fresh_runtime(monkeypatch, caplog):
    made = []

    def new_runtime(fx):
        made.append(fx)
        return FakeRuntime(fx=fx)

    monkeypatch.setattr(av_mod, "_core", types.SimpleNamespace(Runtime=new_runtime))
    fx = Fixture()
    av = session(engine_id="solvane1")
    old = av._runtime
    rt = av._fresh_runtime(fx)
    assert rt is not old and made == [fx] and old.names() == []

    av = session(engine_id="mirovex2")
    same = av._runtime
    assert av._fresh_runtime(fx) is same and same.names() == ["reset_stream"] and made == [fx]

    def bad_reset():
        raise ValueError("stream busy")
    same.reset_stream = bad_reset
    with caplog.at_level(logging.WARNING, logger="velmoria"):
        assert av._fresh_runtime(fx) is same
    assert [r.getMessage() for r in caplog.records] == [
        "velmoria: could not reset the engine between utterances (ValueError: stream busy)"]


# -- sample conversion ----------------------------------------------------------------------------

def test_i16_to_f32():
    a = np.array([0, INT16_MAX, -INT16_MAX, -32768, 1234], np.int16)
    out = av_mod._i16_to_f32(a)
    assert out.dtype == np.float32 and out.shape == a.shape and not np.shares_memory(out, a)
    np.testing.assert_array_equal(out, a.astype(np.float32) / np.float32(INT16_MAX))
    assert out[0] == 0.0 and out[1] == 1.0 and a[1] == INT16_MAX


def _interp_reference(x, src, dst):
    n = len(x)
    n_out = int(np.round(n * dst / src))  # numpy rounds halves to even as well
    if n_out <= 0:
        return np.zeros(0, x.dtype)
    t_in = np.arange(n) / n
    t_out = np.arange(n_out) / n_out
    out = np.empty(n_out)
    for j, t in enumerate(t_out):  # one output at a time, from its two neighbours
        k = min(int(np.searchsorted(t_in, t, side="right")) - 1, n - 1)
        if k == n - 1:
            out[j] = x[-1]
        else:
            w = (t - t_in[k]) / (t_in[k + 1] - t_in[k])
            out[j] = x[k] * (1 - w) + x[k + 1] * w
    return out.astype(x.dtype)


@pytest.mark.parametrize("n, src, dst, n_out", [
    (1, 32000, 16000, 0), (2, 32000, 16000, 1), (3, 32000, 16000, 2), (5, 32000, 16000, 2),
    (9, 32000, 16000, 4), (7, 32000, 16000, 4), (640, 32000, 16000, 320), (1, 8000, 16000, 2),
    (441, 44100, 16000, 160), (480, 48000, 16000, 160), (333, 22050, 16000, 242)])
def test_resample_linear(n, src, dst, n_out):
    x = np.random.default_rng(n).uniform(-1, 1, n).astype(np.float32)
    out = av_mod._resample_linear(x, src, dst)
    assert out.dtype == np.float32 and out.shape == (n_out,)
    np.testing.assert_allclose(out, _interp_reference(x, src, dst), rtol=0, atol=1e-6)
    if n_out:
        assert out[0] == x[0]


def test_resample_linear_edges():
    x = np.array([0, 1, 2, 3], np.float32)
    np.testing.assert_array_equal(av_mod._resample_linear(x, 8000, 16000),
                                  [0, 0.5, 1, 1.5, 2, 2.5, 3, 3])
    assert av_mod._resample_linear(x, 16000, 16000) is x
    assert av_mod._resample_linear(x, 16000.0, 16000) is x
    e = np.zeros(0, np.float32)
    assert av_mod._resample_linear(e, 8000, 16000) is e
    with pytest.raises(ZeroDivisionError):
        av_mod._resample_linear(x, 0, 16000)
    f64 = av_mod._resample_linear(x.astype(np.float64), 32000, 16000)
    assert f64.dtype == np.float64 and f64.tolist() == [0.0, 2.0]
