"""The mirovex-2 runtime of the live session: the renderer host process behind the native
runtime's calls.

Most cases run the real host on a generated bundle and compare with what the offline front-end
(`Mirovex2Engine`) gets from a host of its own; the last ones run a small fake host that breaks
the protocol's promises.
"""

import gc
import os
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

from tests.host_fakes import freeze, reap
from tests.live_fakes import pull_all
from tools import bundles
from tools.signals import speech_like
from velmoria import _core, _loader
from velmoria._mirovex2 import Mirovex2Engine
from velmoria._mirovex2 import engine as front
from velmoria._runtimes import frames
from velmoria._runtimes.mirovex2 import Mirovex2Fixture, Mirovex2Runtime
from velmoria._session import EngineFailed

SPF = 800


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    root = tmp_path_factory.mktemp("m2rt")
    with pytest.MonkeyPatch.context() as mp:
        bundles.isolate_host_env(mp, root)
        yield root


@pytest.fixture(scope="module")
def bundle(env, m2_face_bundle):
    return m2_face_bundle


@pytest.fixture(scope="module")
def fx(bundle):
    return Mirovex2Fixture(bundle)


@pytest.fixture
def rt(fx):
    r = _core.Runtime(fx)
    yield r
    r.close()


def _speech(n, seed=0):
    """Speech as 16-bit samples and as the floats the front-end sends for them (s / 32768)."""
    pcm = (speech_like(n, seed) * 32767).astype("<i2")
    return pcm, (pcm.astype(np.float32) / np.float32(32768)).astype(np.float32)


def _offline(bundle, pcm16):
    """RGB frames that the offline front-end gets from its own host for the same speech."""
    eng = Mirovex2Engine(bundle)
    try:
        return list(eng.frames([pcm16.tobytes()]))
    finally:
        eng.close()


def _schedule_need(n):
    """Samples that chunks 0 to n need: chunk 0 takes 32 frames of audio; chunk c >= 1 starts at
    frame (c - 1) x 32 and takes a 44000-sample window, capped at the end of its own 32 frames."""
    if n == 0:
        return 32 * SPF
    start = (n - 1) * 32 * SPF
    return min(start + 44000, (n + 1) * 32 * SPF)


def test_load_makes_the_first_and_resting_pictures(fx, bundle, rt):
    assert (fx.frame_width, fx.frame_height) == (416, 720)
    assert (fx.audio_sample_rate, fx.audio_samples_per_tick) == (16000, SPF)
    assert fx.chunk0_frames == 22  # 21 decoded frames and the first one shown twice
    rest = rt.get_source_frame(-1)
    assert rest is rt.get_source_frame(0) and rest.shape == (720, 416, 3) and not rest.flags.writeable
    silent = _offline(bundle, np.zeros(SPF, "<i2"))[0]
    np.testing.assert_array_equal(rest, silent[..., ::-1])  # BGR of the host's picture of silence
    with pytest.raises(IndexError):
        rt.get_source_frame(3)
    for n in range(5):
        assert rt.samples_for_chunk(n) == _schedule_need(n)
    with pytest.raises(ValueError):
        rt.samples_for_chunk(-1)


def test_stream_gives_the_hosts_frames_in_bgr(bundle, rt):
    pcm, x = _speech(64000 + 300)
    counts = {}
    for off in range(0, x.size, 320):  # 20 ms pieces, as a live session feeds them
        rt.push_audio(x[off:off + 320])
        counts[off + 320] = rt.ticks_available()
    # A push returns once the chunks it completed have come back: chunk 0 (22 records, its first
    # frame twice) when 25600 samples are in, chunk 1 (32 more) at 44000.
    assert counts[25600 - 320] == 0 and counts[25600] == 22
    assert counts[44000 - 160] == 22 and counts[44160] == 54
    got = pull_all(rt)
    rt.end_utterance()  # the last partial chunk comes out
    got += pull_all(rt)
    want = _offline(bundle, pcm)
    # One frame per tick of audio: the flush's frames past the end of the audio are not kept.
    assert len(want) == -(-pcm.size // SPF) == len(got)
    assert [t for t, _ in got] == list(range(len(got)))
    for (_, bgr), rgb in zip(got, want):
        np.testing.assert_array_equal(bgr, rgb[..., ::-1])
    assert all(f.flags.writeable and f.flags.c_contiguous for _, f in got)

    # After a reset the next utterance starts from chunk 0 on a fresh stream.
    rt.reset_stream()
    assert rt.ticks_available() == 0
    pcm2, x2 = _speech(30000, seed=4)
    rt.push_audio(x2)
    assert rt.ticks_available() == 22
    rt.end_utterance()
    again = pull_all(rt)
    want2 = _offline(bundle, pcm2)
    for (_, bgr), rgb in zip(again, want2):
        np.testing.assert_array_equal(bgr, rgb[..., ::-1])


def test_a_reset_drops_the_frames_still_coming(bundle, rt):
    _, x = _speech(3 * 25600)
    # The compose path sends audio without waiting: three chunks are under way when the reset
    # comes, and their records reach the runtime after it.
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(x, -1, 64, 64)
    rt.reset_stream()
    pcm2, x2 = _speech(26000, seed=7)
    rt.push_audio(x2)
    assert rt.ticks_available() == 22
    t, bgr = rt.pull_frame()
    assert t == 0
    np.testing.assert_array_equal(bgr, _offline(bundle, pcm2)[0][..., ::-1])


def test_calls_answer_at_once_while_a_push_renders(rt):
    _, x = _speech(44000)
    pusher = threading.Thread(target=rt.push_audio, args=(x,))
    slowest, calls = 0.0, 0
    pusher.start()
    while pusher.is_alive():
        t0 = time.perf_counter()
        rt.get_source_frame(-1)
        rt.ticks_available()
        rt.samples_for_chunk(1)
        slowest = max(slowest, time.perf_counter() - t0)
        calls += 1
        time.sleep(0.002)
    pusher.join()
    assert calls >= 10  # the push took a while: two chunks rendered in the host
    assert slowest < 0.05
    assert rt.ticks_available() == 54
    # pull_frame on another thread does not hold them up either.
    got = []
    puller = threading.Thread(target=lambda: got.extend(rt.pull_frame() for _ in range(54)))
    puller.start()
    while puller.is_alive():
        t0 = time.perf_counter()
        rt.get_source_frame(0)
        rt.ticks_available()
        slowest = max(slowest, time.perf_counter() - t0)
    puller.join()
    assert [t for t, _ in got] == list(range(54)) and slowest < 0.05


def test_reset_and_close_while_a_push_waits(fx):
    r = _core.Runtime(fx)
    _, x = _speech(4 * 25600)
    done = []

    def push():
        t0 = time.monotonic()
        try:
            r.push_audio(x)
            done.append(("returned", time.monotonic() - t0))
        except Exception as e:  # noqa: BLE001
            done.append((type(e).__name__, str(e)))

    th = threading.Thread(target=push)
    th.start()
    time.sleep(0.05)
    r.reset_stream()  # the push's frames no longer matter: it returns
    th.join(10)
    assert done and done[0][0] == "returned"
    assert r.ticks_available() == 0
    th = threading.Thread(target=push)
    th.start()
    time.sleep(0.05)
    r.close()  # the waiting push is told, the host ends
    th.join(10)
    assert done[1] == ("EngineFailed", "the mirovex-2 renderer was closed while a call waited for it")
    assert r._stream._eng._proc.poll() is not None
    r.close()


def _released(stream):
    """The host of a runtime's stream is gone with every pipe and thread of it."""
    eng = stream._eng
    proc = eng._proc
    threads = (stream._writer, stream._filer, eng._out_thread, eng._err_thread)
    return (proc.returncode is not None
            and (proc.stdin.closed, proc.stdout.closed, proc.stderr.closed) == (True, True, True)
            and not any(t.is_alive() for t in threads))


def _push_on_a_frozen_host(r, x):
    freeze(r._stream._eng._proc)
    r.push_audio(x)  # 800 kB: the writer stalls on the full pipe, the call waits for frames


def _end_on_a_frozen_host(r, x):
    r.push_audio(x[:25600 + 3200])  # chunk 0 comes back; the rest waits for the flush
    freeze(r._stream._eng._proc)
    r.end_utterance()  # the flush goes out; its frames never come


def _compose_on_a_frozen_host(r, x):
    freeze(r._stream._eng._proc)
    r.tick_compose_to_size(x, -1, 64, 64)  # sends without waiting: the writer stalls


@pytest.mark.parametrize("call, outcome", [
    (_push_on_a_frozen_host, EngineFailed),
    (_end_on_a_frozen_host, EngineFailed),
    (_compose_on_a_frozen_host, ValueError),  # "cursor past end", at once
])
def test_close_ends_a_frozen_host_first(fx, monkeypatch, call, outcome):
    # The session's engine thread may be inside a call on a host that stopped reading when the
    # runtime is closed from the event loop: the close ends the host before it waits for anything,
    # the call fails, and nothing of the host is left.
    monkeypatch.setattr(front, "_CLOSE_S", 1.0)
    r = _core.Runtime(fx)  # a host of its own
    proc = r._stream._eng._proc
    _, x = _speech(8 * 25600)
    got = []

    def run():
        try:
            call(r, x)
            got.append("returned")
        except Exception as e:  # noqa: BLE001
            got.append(e)
        got.append(time.monotonic())

    caller = threading.Thread(target=run, daemon=True)
    closer = threading.Thread(target=r.close, daemon=True)
    try:
        caller.start()
        time.sleep(0.5)
        closer.start()
        closer.join(60)
        assert not closer.is_alive(), "close() is stuck behind the frozen host"
        closed_at = time.monotonic()
        caller.join(10)
        assert isinstance(got[0], outcome) and got[1] <= closed_at
        if outcome is EngineFailed:
            assert "closed" in str(got[0])
        assert _released(r._stream)
    finally:
        reap(proc)


@pytest.mark.parametrize("release", ["close", "drop"])
def test_a_crashed_host_goes_with_its_runtime(fx, release):
    # After a crash the runtime holds the error it fails with; closing it, or dropping it (its
    # stored error must not keep it alive), leaves no pipe, thread or process of the host.
    r = _core.Runtime(fx)
    stream = r._stream
    proc = stream._eng._proc
    gc.disable()  # only reference counting may free the runtime
    try:
        r.push_audio(np.zeros(3200, np.float32))
        proc.kill()
        with pytest.raises(EngineFailed, match="stopped unexpectedly") as ei:
            r.push_audio(np.zeros(3 * 25600, np.float32))
        with pytest.raises(EngineFailed, match="stopped unexpectedly"):
            r.ticks_available()
        del ei
        if release == "close":
            r.close()
        else:
            gone = weakref.ref(r)
            del r
            assert gone() is None
        assert _released(stream)
    finally:
        gc.enable()
        reap(proc)


def test_compose_gives_the_stream_frames_fitted_to_size(bundle, rt):
    pcm, x = _speech(30000, seed=2)
    want = _offline(bundle, pcm)
    pad = 16 * SPF
    padded = np.concatenate([x, np.zeros(pad, np.float32)])
    got = []
    for end in range(320, x.size + 1, 320):  # the growing buffer, one compose try per piece
        try:
            got.append(rt.tick_compose_to_size(x[:end], -1, 1280, 720))
        except ValueError as e:
            assert "cursor past end" in str(e)  # not rendered yet
    # The end comes before the padded buffer is handed in; the flush follows that audio and the
    # tail comes back while composing goes on.
    rt.end_utterance()
    deadline = time.monotonic() + 30
    while len(got) < len(want) and time.monotonic() < deadline:
        try:
            got.append(rt.tick_compose_to_size(padded, -1, 1280, 720))
        except ValueError as e:
            assert "cursor past end" in str(e)
            time.sleep(0.02)
    assert [t for t, _ in got[:len(want)]] == list(range(len(want)))
    for (_, f), rgb in zip(got, want):
        assert f.shape == (720, 1280, 3)
        np.testing.assert_array_equal(f, frames.compose(rgb, 1280, 720, swap_rb=True))
    assert got[0][1][:, :432].max() == 0  # 416 wide in the middle of 1280: bars of 432
    # A buffer that does not continue this one is a new utterance on a fresh stream.
    with pytest.raises(ValueError, match=r"cursor past end \(tick 0"):
        rt.tick_compose_to_size(x[1000:], -1, 1280, 720)


def _compose_until(r, buf, n, timeout=30.0):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < n and time.monotonic() < deadline:
        try:
            got.append(r.tick_compose_to_size(buf, -1, 416, 720))
        except ValueError as e:
            assert "cursor past end" in str(e)
            time.sleep(0.02)
    return got


def test_compose_ends_a_short_utterance_but_not_the_next_one(bundle, rt):
    # Too short to be composed before its end: the end comes first, then the padded buffer, and
    # the flush follows that audio.
    pcm, x = _speech(2400, seed=5)
    rt.end_utterance()
    got = _compose_until(rt, np.concatenate([x, np.zeros(16 * SPF, np.float32)]), 3)
    want = _offline(bundle, pcm)
    assert [t for t, _ in got] == [0, 1, 2] and len(want) == 3
    for (_, bgr), rgb in zip(got, want):
        np.testing.assert_array_equal(bgr, rgb[..., ::-1])
    # An end whose utterance never comes back (a stop in its tail) does not end the next one:
    # the next utterance's first chunk waits for its own audio.
    _, x2 = _speech(20000, seed=6)
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(x2[:8000], -1, 416, 720)
    rt.end_utterance()
    pcm3, x3 = _speech(30000, seed=8)
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(x3[:20000], -1, 416, 720)
    time.sleep(1.0)
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(x3[:20000], -1, 416, 720)  # no flush rendered it early
    t, bgr = _compose_until(rt, x3, 1)[0]
    assert t == 0
    np.testing.assert_array_equal(bgr, _offline(bundle, pcm3)[0][..., ::-1])


def test_the_host_dying_is_an_engine_error(rt):
    rt._stream._eng._proc.kill()
    _, x = _speech(25600)
    with pytest.raises(EngineFailed, match="stopped unexpectedly"):
        for off in range(0, x.size, 3200):
            rt.push_audio(x[off:off + 3200])
    with pytest.raises(EngineFailed):
        rt.ticks_available()


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_loader_starts_the_host_for_every_bundle_form(env, form):
    path = bundles.make_bundle(str(env / form), form=form)

    class Session(_loader.NativeFixtureLoaderMixin):
        pass

    s = Session()
    s._load_fixture_blocking(path)
    assert isinstance(s._fixture, Mirovex2Fixture) and isinstance(s._runtime, Mirovex2Runtime)
    s._runtime.push_audio(np.zeros(25600, np.float32))
    assert s._runtime.ticks_available() == 22
    proc = s._runtime._stream._eng._proc
    del s  # the last reference goes: the host ends with it
    deadline = time.monotonic() + 15
    while proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert proc.poll() is not None


def _thread_line(rt):
    """The host's warm-up line on standard error, which names its thread count."""
    eng = rt._stream._eng
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for line in list(eng._tail):
            if "warming up identity=" in line:
                return line
        time.sleep(0.02)
    raise AssertionError(f"no warm-up line from the host: {list(eng._tail)}")


@pytest.mark.parametrize("num_threads", [0, 2])
def test_session_thread_count_reaches_every_host(env, bundle, num_threads):
    from velmoria._mirovex2._host.cpu import default_threads

    class Session(_loader.NativeFixtureLoaderMixin):
        _num_threads = num_threads

    s = Session()
    s._load_fixture_blocking(bundle)
    other = _core.Runtime(s._fixture)  # a second runtime starts a host of its own
    try:
        want = num_threads or default_threads()  # 0: the host's own choice
        for r in (s._runtime, other):
            assert _thread_line(r).endswith(f"warming up identity={bundle} threads={want} ...")
    finally:
        other.close()
        s._runtime.close()


# ------------------------------------------------------------------ a host that breaks promises

FAKE_HOST = textwrap.dedent(r'''
    import os, struct, sys
    mode = os.environ["FAKE_MODE"]
    out, inp = sys.stdout.buffer, sys.stdin.buffer
    out.write(b'READY {"fps":20,"width":4,"height":2,"sample_rate":16000,"color":null}\n')
    out.flush()
    idx, fed, chunks = 3, 0, 0
    def emit(n):
        global idx
        for _ in range(n):
            out.write(struct.pack("<i", idx) + bytes(24)); idx += 1
        out.flush()
    while True:
        w = inp.read(4)
        if len(w) < 4:
            sys.exit(0)
        (word,) = struct.unpack("<I", w)
        if word == 0xFFFFFFFF:
            emit(22); out.write(struct.pack("<i", -1)); out.flush()
        elif word == 0xFFFFFFFE:
            idx, fed, chunks = 3, 0, 0
        else:
            inp.read(4 * word)
            fed += word
            if fed >= 25600 and chunks == 0 and mode != "silent":
                chunks = 1
                emit(23 if mode == "extra" else 22)
''')


@pytest.fixture
def fake(tmp_path, monkeypatch):
    script = tmp_path / "fake_host.py"
    script.write_text(FAKE_HOST)
    monkeypatch.setattr(front, "_host_command",
                        lambda b: [sys.executable, str(script), "render-stream", b])
    made = []

    def make(mode):
        monkeypatch.setenv("FAKE_MODE", mode)
        r = _core.Runtime(Mirovex2Fixture(str(tmp_path)))
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def test_a_record_nobody_asked_for_is_an_error_not_a_hang(fake):
    r = fake("extra")
    assert r.get_source_frame(-1).shape == (2, 4, 3)
    deadline = time.monotonic() + 10
    with pytest.raises(EngineFailed, match="out of step"):  # at the push or just after it
        r.push_audio(np.zeros(25600, np.float32))
        while time.monotonic() < deadline:
            r.ticks_available()
            time.sleep(0.01)


def test_a_host_that_stops_answering_ends_the_wait(fake, monkeypatch):
    monkeypatch.setattr(front, "_STALL_S", 0.5)
    r = fake("silent")
    t0 = time.monotonic()
    with pytest.raises(EngineFailed, match="stopped answering"):
        r.push_audio(np.zeros(25600, np.float32))
    assert time.monotonic() - t0 < 5
    # The host is ended, and every later call fails at once the same way.
    assert r._stream._eng._proc.poll() is not None
    for later in (r.ticks_available, lambda: r.push_audio(np.zeros(800, np.float32))):
        t0 = time.monotonic()
        with pytest.raises(EngineFailed, match="stopped answering"):
            later()
        assert time.monotonic() - t0 < 1
