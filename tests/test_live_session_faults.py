"""Live sessions on real runtimes as an agent drives them when things go wrong: the reply that
follows a barge-in at once, a renderer host that freezes while audio is being sent or while a
composed reply is due, a host that dies and the model swap after it, and the utterances that
follow a stop.  Every run is bounded in time and leaves no host process."""

import asyncio
import os
import signal
import threading
import time

import numpy as np
import pytest

import velmoria._avatar.session as session_mod
from velmoria._avatar import AsyncAvatar
from velmoria._exceptions import ModelLoadError, RuntimeNotReadyError
from velmoria._mirovex2 import engine as m2_engine
from velmoria._session import EngineFailed
from tools.avatars import write_fixture
from tests.live_fakes import (check_carried, converse, heartbeat, is_speech, pcm16, read_again,
                              run, until)

# A guard against a hang, not a timing check: teardown with a frozen host is bounded at about
# 15 s in all.
TEARDOWN_BOUND_S = 30.0


async def consume(av, frames):
    """Append run()'s frames to `frames` until the iteration ends; returns how it ended."""
    try:
        async for f in av.run():
            frames.append(f)
    except Exception as exc:
        return exc
    return "end"


@pytest.fixture
def model(request, tmp_path):
    """(path, create() keywords) of the model a test names: a solvane-1 fixture at the default
    output size, or the demo-like mirovex-2 bundle streamed through its playout clock."""
    if request.param == "solvane1":
        return write_fixture(tmp_path / "face.slv", width=40, height=30, spt=640), {}
    return request.getfixturevalue("m2_bundle"), {"output_size": None}


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.2], ids=["0ms", "10ms", "200ms"])
@pytest.mark.parametrize("model", ["solvane1", "mirovex2"], indirect=True)
def test_the_reply_pushed_after_a_barge_in_comes_back_whole(model, delay):
    path, kw = model

    async def main():
        av = await AsyncAvatar.create(model_path=path, **kw)
        try:
            spt = av.samples_per_tick
            frames = []
            reader = asyncio.ensure_future(consume(av, frames))
            first = pcm16(spt * 100, seed=1)
            for i in range(0, first.size, spt * 5):
                await av.push_audio(first[i:i + spt * 5].tobytes(), 16000, last_chunk=False)
            await until(lambda: any(is_speech(f) for f in frames), 60.0)
            first_id = next(f.source_message_id for f in frames if is_speech(f))
            # the avatar speaks and the producer waits for more speech when the user barges in
            await until(lambda: av._in_queue.empty()
                        and (av._engine_last is None or av._engine_last.done()), 30.0)
            await asyncio.sleep(0.05)
            av.interrupt()
            if delay:
                await asyncio.sleep(delay)
            reply = pcm16(spt * 7 + 100, seed=2)
            await av.push_audio(reply.tobytes(), 16000)

            def replied():
                return [f for f in frames if f.source_message_id not in (None, first_id)]
            await until(lambda: any(f.end_of_speech for f in replied()), 60.0)
            got = replied()
            assert len({f.source_message_id for f in got}) == 1
            spoken = [f for f in got if is_speech(f)]
            assert [f.frame_index for f in spoken] == list(range(8))
            back = np.concatenate([f.audio_chunk.data for f in spoken])
            np.testing.assert_array_equal(back[:reply.size], reply)
            assert not back[reply.size:].any()
            assert [f.end_of_speech for f in got].count(True) == 1 and got[-1].end_of_speech
            await av.shutdown()
            assert await asyncio.wait_for(reader, 5.0) == "end"
        finally:
            av.cleanup()  # idempotent: nothing is left running when a check fails
    run(main(), 150.0)


def _host(av):
    """The renderer host process of a mirovex-2 session's runtime."""
    return av._runtime._stream._eng._proc


def _bounded(main, pids, limit):
    """Run the coroutine function `main` on an event loop of its own thread.  When it has not
    ended after `limit` seconds, every host in `pids` is killed (which releases anything waiting
    on it) and the test fails; no host process outlives the test either way."""
    box = {}

    def target():
        try:
            box["result"] = asyncio.run(main())
        except BaseException as exc:  # noqa: BLE001 - reported by the test thread
            box["error"] = exc

    t = threading.Thread(target=target, name="frozen-host-test", daemon=True)
    t.start()
    t.join(limit)
    hung = t.is_alive()
    for pid in pids:
        for sig in (signal.SIGKILL, signal.SIGCONT):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
    t.join(30.0)
    assert not hung, f"the session did not finish within {limit:g} s with the host frozen"
    if "error" in box:
        raise box["error"]
    return box.get("result")


@pytest.mark.parametrize("teardown", ["stop", "shutdown", "cleanup"])
def test_teardown_with_a_frozen_host_is_bounded_and_ends_the_host(m2_bundle, teardown):
    pids = []

    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=None)
        proc = _host(av)
        pids.append(proc.pid)
        stream = av._runtime._stream
        frames = []
        reader = asyncio.ensure_future(consume(av, frames))
        await until(lambda: frames, 10.0)  # streaming: the clock's resting frames
        os.kill(proc.pid, signal.SIGSTOP)
        # Speech the frozen host does not read: its input pipe fills and the writer blocks.
        await av.push_audio(pcm16(16000 * 4, seed=3).tobytes(), 16000, last_chunk=False)
        await until(lambda: av._engine_last is not None and not av._engine_last.done(), 10.0)
        await asyncio.sleep(1.0)
        t0 = time.monotonic()
        if teardown == "stop":
            await av.stop()
            stopped = time.monotonic() - t0
            assert stopped < TEARDOWN_BOUND_S and not av._running
            av.cleanup()
        elif teardown == "shutdown":
            await av.shutdown()
        else:
            av.cleanup()  # synchronous: its wait holds the event loop, for a bounded time
        took = time.monotonic() - t0
        assert took < TEARDOWN_BOUND_S, took
        assert proc.poll() is not None  # the host has ended and been reaped
        assert stream._closed and not stream._writer.is_alive() and not stream._filer.is_alive()
        assert proc.stdin.closed and proc.stdout.closed and proc.stderr.closed
        assert av._runtime is None and av._engine_executor is None
        assert await asyncio.wait_for(reader, 5.0) == "end"
        return took

    _bounded(main, pids, 120.0)


def test_a_new_stream_after_a_stop_on_a_frozen_host_keeps_the_loop_serving(m2_bundle, monkeypatch):
    """stop() gives up on the call that the frozen host holds; a new iterator of run() waits for
    that call without holding the event loop (a heartbeat goes on every 50 ms), and once the
    stall limit has ended the host, the new stream ends with the engine's error."""
    monkeypatch.setattr(m2_engine, "_STALL_S", 3.0)
    monkeypatch.setattr(session_mod, "_STOP_WAIT_S", 0.5)
    monkeypatch.setattr(session_mod, "_STOP_CANCEL_WAIT_S", 0.2)
    pids = []

    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=None)
        try:
            proc = _host(av)
            pids.append(proc.pid)
            frames = []
            reader = asyncio.ensure_future(consume(av, frames))
            await until(lambda: frames, 10.0)
            os.kill(proc.pid, signal.SIGSTOP)
            await av.push_audio(pcm16(16000 * 4, seed=3).tobytes(), 16000, last_chunk=False)
            await until(lambda: av._engine_last is not None and not av._engine_last.done(), 10.0)
            await av.stop()
            assert await asyncio.wait_for(reader, 5.0) == "end"
            assert not av._engine_last.done()
            beats = []
            hb = asyncio.ensure_future(heartbeat(beats, 0.05))
            reader = asyncio.ensure_future(consume(av, []))
            await av.push_audio(pcm16(8000, seed=4).tobytes(), 16000)
            ended = await asyncio.wait_for(reader, 60.0)
            hb.cancel()
            assert isinstance(ended, EngineFailed), ended
            assert proc.wait(10.0) is not None
            return beats
        finally:
            av.cleanup()

    beats = _bounded(main, pids, 120.0)
    assert max(np.diff(beats)) < 1.0


def test_set_model_after_a_host_crash_leaves_nothing_of_the_dead_host(m2_bundle):
    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=None)
        try:
            old = av._runtime
            stream = old._stream
            proc = _host(av)
            frames = []
            reader = asyncio.ensure_future(consume(av, frames))
            await until(lambda: frames, 10.0)
            proc.kill()  # the host crashes
            proc.wait(10.0)
            await av.push_audio(pcm16(16000 * 3, seed=4).tobytes(), 16000)
            failed = await asyncio.wait_for(reader, 60.0)
            assert isinstance(failed, Exception)
            await av.set_model(m2_bundle)
            assert av._runtime is not old and stream._closed
            new_proc = _host(av)
            assert new_proc.poll() is None  # the new model's host runs
            threads = (stream._writer, stream._filer, stream._eng._out_thread,
                       stream._eng._err_thread)
            assert not [t.name for t in threads if t.is_alive()]
            assert proc.stdin.closed and proc.stdout.closed and proc.stderr.closed
            frames = []
            reader = asyncio.ensure_future(consume(av, frames))
            u = pcm16(800 * 10, seed=5)
            await av.push_audio(u.tobytes(), 16000)
            await until(lambda: any(f.end_of_speech and f.source_message_id for f in frames), 60.0)
            back = np.concatenate([f.audio_chunk.data for f in frames if is_speech(f)])
            np.testing.assert_array_equal(back[:u.size], u)
            await av.shutdown()
            assert new_proc.poll() is not None
            assert await asyncio.wait_for(reader, 5.0) == "end"
        finally:
            av.cleanup()
    run(main(), 150.0)


def _hosts_on(bundle):
    """The process ids of the renderer hosts that run on `bundle` (an ended host is not one)."""
    want = os.fsencode(bundle)
    pids = set()
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        if b"render-stream" in args and want in args:
            pids.add(int(name))
    return pids


@pytest.mark.parametrize("when", ["stop", "load"])
@pytest.mark.parametrize("teardown", ["shutdown", "cleanup"])
def test_a_teardown_during_set_model_leaves_no_model_and_no_host(m2_bundle, teardown, when):
    before = _hosts_on(m2_bundle)

    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=None)
        try:
            frames = []
            reader = asyncio.ensure_future(consume(av, frames))
            await until(lambda: frames, 10.0)
            swap = asyncio.ensure_future(av.set_model(m2_bundle))
            if when == "stop":
                await asyncio.sleep(0)  # set_model is stopping the stream
            else:  # the new model's host has started, and is warming up
                await until(lambda: len(_hosts_on(m2_bundle) - before) == 2, 30.0)
            if teardown == "shutdown":
                await av.shutdown()
            else:
                av.cleanup()
            with pytest.raises(ModelLoadError):
                await asyncio.wait_for(swap, 60.0)
            assert av._fixture is None and av._runtime is None
            with pytest.raises(RuntimeNotReadyError):
                await av.run().__anext__()
            assert await asyncio.wait_for(reader, 5.0) == "end"
        finally:
            av.cleanup()
    run(main(), 120.0)
    assert _hosts_on(m2_bundle) <= before


@pytest.mark.parametrize("calls", [2, 3])
def test_overlapping_set_model_calls_with_a_reader_leave_one_host_streaming(m2_bundle, monkeypatch,
                                                                            calls):
    """A voice agent reads (asking run() again 30 ms after each iterator ends) and speaks while
    two or three set_model calls overlap, the first one's load the slowest: every new stream
    starts on the model the calls leave, the reader never fails, the speech after the calls comes
    back, one host runs, and none after shutdown()."""
    before = _hosts_on(m2_bundle)
    load, start = AsyncAvatar._load_fixture_blocking, AsyncAvatar._ensure_running
    slow, starts = [], []

    def first_slow(self, path):
        if not slow:
            slow.append(path)
            time.sleep(0.8)
        load(self, path)

    async def noted_start(self):  # the runtime each stream starts on, once the calls began
        if slow and not self._running:
            starts.append(self._runtime)
        await start(self)

    monkeypatch.setattr(AsyncAvatar, "_ensure_running", noted_start)

    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=None)
        frames, errors = [], []

        async def speaker():  # one-second utterances, 20 ms at a time as they are spoken
            u = pcm16(16000, seed=3)
            while True:
                for i in range(0, u.size, 320):
                    await av.push_audio(u[i:i + 320].tobytes(), 16000, last_chunk=i + 320 >= u.size)
                    await asyncio.sleep(0.02)

        def spoken():
            return sum(1 for f in frames if is_speech(f))

        tasks = [asyncio.ensure_future(read_again(av, frames, errors)),
                 asyncio.ensure_future(speaker())]
        try:
            await until(spoken, 30.0)
            monkeypatch.setattr(AsyncAvatar, "_load_fixture_blocking", first_slow)
            swaps = []
            for _ in range(calls):
                swaps.append(asyncio.ensure_future(av.set_model(m2_bundle)))
                await asyncio.sleep(0.01)
            await asyncio.wait_for(asyncio.gather(*swaps), 60.0)
            assert len(_hosts_on(m2_bundle) - before) == 1
            await until(lambda: starts, 10.0)
            assert starts == [av._runtime] * len(starts)  # no stream on a model replaced meanwhile
            now = spoken()
            await until(lambda: spoken() >= now + 40, 30.0)  # two more seconds of speech
            assert errors == []
            assert len(_hosts_on(m2_bundle) - before) == 1
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            await av.shutdown()
            av.cleanup()
    run(main(), 150.0)
    assert _hosts_on(m2_bundle) <= before


# -- compose mode: the utterances after a stop, and a reply the host is slow to render ---------

# Utterance lengths in samples: from 10 ms up, the shortest far below one composed tick's look-
# ahead, and one long enough to be composed while it is still being pushed.
AFTER_STOP = (160, 320, 1600, 2400, 3200, 24000)


@pytest.mark.parametrize("size", [(1280, 720), (64, 48)], ids=["1280x720", "64x48"])
def test_compose_utterances_after_a_stop_come_back_whole(m2_bundle, size):
    """A stop that cuts an open utterance, whether it was being composed or was still too short
    for that, leaves nothing behind: every utterance after it comes back whole, with the very
    pictures a fresh session gives it."""
    utterances = [pcm16(n, seed=n) for n in AFTER_STOP]

    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=size)
        try:
            fresh = await converse(av, utterances)
            check_carried(fresh, utterances, 800, size)
            for cut in (8000, 1600):  # 0.5 s into an open utterance; one of only 2 ticks
                reader = asyncio.ensure_future(consume(av, []))
                u = pcm16(32000, seed=cut)
                for i in range(0, cut, 320):
                    await av.push_audio(u[i:i + 320].tobytes(), 16000, last_chunk=False)
                    await asyncio.sleep(0.02)
                await av.stop()
                assert await asyncio.wait_for(reader, 10.0) == "end"
                after = await converse(av, utterances)
                check_carried(after, utterances, 800, size)
                for old, new in zip(fresh, after):
                    for a, b in zip(old, new):
                        assert (a.bgr_image is None) == (b.bgr_image is None)
                        if a.bgr_image is not None:
                            np.testing.assert_array_equal(a.bgr_image, b.bgr_image)
        finally:
            av.cleanup()
    run(main(), 240.0)


@pytest.mark.parametrize("freeze", [1.5, 2.5, None], ids=["1.5s", "2.5s", "past-the-limit"])
def test_a_composed_reply_waits_for_a_slow_host(m2_bundle, monkeypatch, freeze):
    """A barge-in while the host is frozen: once it goes on, the reply comes back whole however
    late, and nothing more of the interrupted utterance; a host frozen past the stall limit ends
    the stream with the error a streamed session gives."""
    if freeze is None:
        monkeypatch.setattr(m2_engine, "_STALL_S", 3.0)
    pids = []

    async def main():
        av = await AsyncAvatar.create(model_path=m2_bundle, output_size=(64, 48))
        try:
            proc = _host(av)
            pids.append(proc.pid)
            frames = []
            reader = asyncio.ensure_future(consume(av, frames))
            first = pcm16(48000, seed=6)
            for i in range(0, first.size, 320):
                await av.push_audio(first[i:i + 320].tobytes(), 16000, last_chunk=False)
                await asyncio.sleep(0.02)
                if any(is_speech(f) for f in frames):
                    break
            await until(lambda: any(is_speech(f) for f in frames), 60.0)
            first_id = frames[-1].source_message_id
            os.kill(proc.pid, signal.SIGSTOP)
            av.interrupt()
            seen = len(frames)
            reply = pcm16(8000, seed=7)
            await av.push_audio(reply.tobytes(), 16000)
            if freeze is None:
                failed = await asyncio.wait_for(reader, 30.0)
                assert isinstance(failed, EngineFailed) and "stopped answering" in str(failed)
                assert proc.wait(10.0) is not None
                return
            await asyncio.sleep(freeze)
            os.kill(proc.pid, signal.SIGCONT)
            await until(lambda: any(f.end_of_speech and f.source_message_id not in (None, first_id)
                                    for f in frames[seen:]), 60.0)
            assert not [f for f in frames[seen:] if f.source_message_id == first_id]
            check_carried([[f for f in frames[seen:]
                            if f.source_message_id not in (None, first_id)]], [reply], 800, (64, 48))
        finally:
            av.cleanup()

    _bounded(main, pids, 150.0)
