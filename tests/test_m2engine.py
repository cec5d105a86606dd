"""Mirovex2Engine: the peer side of the host's frame protocol.

Most cases run against a small fake host (a Python program written into a temporary
directory) that speaks the protocol with tiny frames and logs every record it reads;
the last ones run against the real host on a generated bundle.
"""

import os
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import velmoria._mirovex2.engine as m2
import velmoria._open as op
from tests.host_fakes import WAIT, Call, freeze, reap
from velmoria._errors import Failed
from velmoria._mirovex2 import Mirovex2Engine
from velmoria._session import EngineFailed, EngineUnavailable

FAKE_HOST = textwrap.dedent(r'''
    import os, struct, sys, time
    mode = os.environ.get("FAKE_MODE", "ok")
    logf = open(os.environ["FAKE_LOG"], "a")
    def log(*a):
        logf.write(" ".join(str(x) for x in a) + "\n"); logf.flush()
    def elog(*a):
        sys.stderr.write(" ".join(["[reelhost-stream]"] + [str(x) for x in a]) + "\n")
        sys.stderr.flush()
    log("argv", *sys.argv[1:])
    elog("warming up identity=" + sys.argv[-1])
    if mode == "fatal":
        elog("FATAL: no canon.bin in", sys.argv[-1], "(per-identity canon latent required)")
        sys.exit(3)
    if mode == "unavailable":
        elog("FATAL:", sys.argv[-1], "was cut against shared-enc.tflite sha256=ab and that "
             "base is NOT on this machine. Resolution: none.")
        sys.exit(3)
    if mode == "crash":
        raise RuntimeError("model file refused")
    out, inp = sys.stdout.buffer, sys.stdin.buffer
    if mode == "garbage":
        out.write(b"hello\n"); out.flush(); sys.exit(0)
    W, H, CH = 8, 6, 4                      # tiny frames, 4 frames per chunk
    out.write(b'READY {"fps":20,"width":8,"height":6,"sample_rate":16000,"color":null}\n')
    out.flush()
    if mode == "hang":
        while inp.read(65536):
            pass
        time.sleep(60)
    gen, fed, chunks, records = 0, 0, 0, 0
    def emit_chunk():
        global chunks
        for k in range(CH):
            n = chunks * CH + k
            px = bytes([n % 256, gen % 256, 7]) * (W * H)
            out.write(struct.pack("<i", 3 + n)); out.write(px)
        chunks += 1
    while True:
        w = inp.read(4)
        if len(w) < 4:
            elog("stdin closed — exiting"); sys.exit(0)
        (word,) = struct.unpack("<I", w)
        if word == 0xFFFFFFFF:
            log("flush")
            need = -(-fed // 800)
            while chunks * CH < need or chunks == 0:
                emit_chunk()
            emit_chunk()                     # like the real host: past the end of the audio
            out.write(struct.pack("<i", -1)); out.flush()
        elif word == 0xFFFFFFFE:
            log("reset"); gen += 1; fed = 0; chunks = 0
        elif word > 16777216:
            elog("bad step size", word, "— protocol desync"); sys.exit(1)
        else:
            data = inp.read(4 * word) if word else b""
            if len(data) < 4 * word:
                sys.exit(0)
            s = struct.unpack("<%df" % word, data)
            log("audio", word, repr(s[0]) if s else "-", repr(s[-1]) if s else "-")
            fed += word; records += 1
            if mode == "die" and records >= 2:
                elog("simulated crash in chunk"); sys.exit(1)
            while (chunks + 1) * CH * 800 <= fed:
                emit_chunk()
            out.flush()
''')


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """Start engines on the fake host; returns (make_engine(mode), read_log())."""
    script = tmp_path / "fake_host.py"
    script.write_text(FAKE_HOST)
    logp = tmp_path / "host.log"
    monkeypatch.setenv("FAKE_LOG", str(logp))
    monkeypatch.setattr(m2, "_host_command",
                        lambda bundle: [sys.executable, str(script), "render-stream", bundle])
    engines = []

    def make(mode="ok", source=None, **kw):
        monkeypatch.setenv("FAKE_MODE", mode)
        eng = Mirovex2Engine(source or str(tmp_path / "avatar"), **kw)
        engines.append(eng)
        return eng

    def read_log():
        return logp.read_text().splitlines() if logp.exists() else []

    yield make, read_log
    for e in engines:
        e.close()


def pcm(n, value=1000):
    return np.full(n, value, dtype="<i2").tobytes()


@pytest.mark.parametrize("pieces", [
    [pcm(16000)],                                   # one whole clip: 20 frames
    [pcm(801)],                                     # rounds up to 2 frames
    [pcm(30000)[:-1], b"", pcm(30000)[-1:] + pcm(3)],   # odd split, empty chunk: 38 frames
    [pcm(25600 * 3 + 5)],                           # several records, frames while writing
])
def test_frames_match_the_audio(fake, pieces):
    make, read_log = fake
    eng = make()
    assert eng.frames_per_second == 20
    frames = list(eng.frames(iter(pieces)))
    samples = sum(len(p) for p in pieces) // 2
    assert len(frames) == -(-samples // 800)
    assert all(f.shape == (6, 8, 3) and f.dtype == np.uint8 and f.flags.writeable for f in frames)
    assert [int(f[0, 0, 0]) for f in frames] == list(range(len(frames)))
    log = read_log()
    sizes = [int(l.split()[1]) for l in log if l.startswith("audio")]
    assert sum(sizes) == samples and max(sizes) <= 25600
    assert log[1] == "reset" and log[-1] == "flush"


def test_samples_are_scaled_by_32768_and_the_bundle_path_is_absolute(fake, tmp_path,
                                                                     monkeypatch):
    make, read_log = fake
    monkeypatch.chdir(tmp_path)
    eng = make(source="-avatar")               # would read as an option if passed as is
    clip = np.array([-32768, 16384, 1, 32767], dtype="<i2").tobytes()
    list(eng.frames([clip]))
    log = read_log()
    assert log[0] == f"argv render-stream {tmp_path / '-avatar'}"
    rec = [ln for ln in log if ln.startswith("audio")][0].split()
    assert float(rec[2]) == -1.0 and float(rec[3]) == 32767 / 32768


def _abandon_unflushed(eng):
    def pieces():
        yield pcm(25600)
        raise ValueError("bad piece")              # the audio source fails mid-run
    with pytest.raises(ValueError):
        list(eng.frames(pieces()))


def _abandon_flushed(eng):
    gen = eng.frames([pcm(1600)])                  # the fake renders only at the flush
    next(gen)
    gen.close()


@pytest.mark.parametrize("abandon", [_abandon_unflushed, _abandon_flushed])
def test_interrupted_run_leaves_nothing_for_the_next(fake, abandon):
    make, read_log = fake
    eng = make()
    abandon(eng)
    eng.interrupt()
    frames = list(eng.frames([pcm(4000)]))
    assert read_log().count("reset") == 3         # first run, interrupt, second run
    assert [int(f[0, 0, 0]) for f in frames] == [0, 1, 2, 3, 4]
    # every frame comes from the stream started for this run, none from the abandoned one
    assert {int(f[0, 0, 1]) for f in frames} == {3}


def test_a_marker_lost_to_ctrl_c_does_not_stall_the_next_run(fake, monkeypatch):
    make, _ = fake
    eng = make()
    real_get, lost = eng._items.get, []

    def get(*a, **kw):                          # Ctrl-C lands just as a marker is taken
        item = real_get(*a, **kw)
        if item[0] == m2._MARK and not lost:
            lost.append(item)
            raise KeyboardInterrupt
        return item

    monkeypatch.setattr(eng._items, "get", get)
    with pytest.raises(KeyboardInterrupt):
        list(eng.frames([pcm(1600)]))
    eng.interrupt()
    assert len(list(eng.frames([pcm(4000)]))) == 5


def _cut_writes(eng):
    """Make the engine's first audio payload reach the host cut short by a KeyboardInterrupt."""
    real, armed = eng._write_all, [True]

    def write_all(data):
        data = memoryview(data).cast("B")
        if armed[0] and len(data) > 4:
            armed[0] = False
            real(data[:100])
            raise KeyboardInterrupt
        real(data)

    eng._write_all = write_all


def test_a_record_cut_short_fails_the_engine_instead_of_hanging(fake):
    make, _ = fake
    eng = make()
    _cut_writes(eng)
    with pytest.raises(KeyboardInterrupt):
        list(eng.frames([pcm(4000)]))
    eng.interrupt()                             # what a render does when it ends early
    with pytest.raises(EngineFailed) as ei:
        list(eng.frames([pcm(800)]))
    assert "cut short" in ei.value.detail
    assert eng._proc.poll() is not None


def test_no_audio_gives_no_frames_and_no_flush(fake):
    make, read_log = fake
    eng = make()
    assert list(eng.frames([b"", b"\x01"])) == []
    assert "flush" not in read_log()


@pytest.mark.parametrize("mode, kind, words", [
    ("fatal", EngineFailed, "FATAL: no canon.bin in"),
    ("unavailable", EngineUnavailable, "is NOT on this machine"),
    ("crash", EngineFailed, "model file refused"),
    ("garbage", EngineFailed, "b'hello\\n'"),
])
def test_start_failures(fake, mode, kind, words):
    make, _ = fake
    with pytest.raises(kind) as ei:
        make(mode)
    assert words in str(ei.value.detail)


@pytest.mark.parametrize("threads, tail", [(None, []), (0, []), (3, ["--threads", "3"]),
                                           (np.int64(2), ["--threads", "2"])])
def test_thread_count_goes_to_the_host_command(fake, tmp_path, threads, tail):
    make, read_log = fake
    make(threads=threads) if threads is not None else make()
    assert read_log()[0].split() == ["argv", "render-stream", str(tmp_path / "avatar"), *tail]


@pytest.mark.parametrize("threads, kind", [(-1, ValueError), (2.0, TypeError), (True, TypeError),
                                           ("2", TypeError)])
def test_bad_thread_counts_are_refused_before_a_host_starts(fake, threads, kind):
    make, read_log = fake
    with pytest.raises(kind, match="threads"):
        make(threads=threads)
    assert read_log() == []


def test_missing_host_program_is_unavailable(monkeypatch, tmp_path):
    monkeypatch.setattr(m2, "_host_command",
                        lambda b: [str(tmp_path / "no-such-host"), "render-stream", b])
    with pytest.raises(EngineUnavailable):
        Mirovex2Engine(str(tmp_path))


def test_host_dying_mid_render_is_a_clear_error(fake):
    make, _ = fake
    eng = make("die")
    with pytest.raises(EngineFailed) as ei:
        list(eng.frames([pcm(25600 * 3)]))
    assert "stopped unexpectedly" in str(ei.value)
    assert "simulated crash in chunk" in ei.value.detail and "exit status 1" in ei.value.detail
    with pytest.raises(EngineFailed):          # the engine stays failed
        list(eng.frames([pcm(800)]))
    eng.interrupt()                             # never raises
    eng.close()


def test_close_ends_the_host(fake):
    make, read_log = fake
    eng = make()
    list(eng.frames([pcm(800)]))
    proc = eng._proc
    eng.close()
    assert proc.returncode == 0
    eng.close()
    eng.interrupt()
    with pytest.raises(EngineFailed):
        list(eng.frames([pcm(800)]))

    during = make()

    def pieces():                               # closed from elsewhere while it renders
        yield pcm(8000)
        during.close()
        yield pcm(8000)
    with pytest.raises(EngineFailed, match="engine is closed"):
        list(during.frames(pieces()))
    assert during._proc.returncode == 0

    hung = make("hang", close_timeout=0.5)
    hung.close()                                # killed once the time-out has passed
    assert hung._proc.returncode not in (None, 0)


def test_a_close_cut_short_by_ctrl_c_leaves_no_host(fake, monkeypatch):
    make, _ = fake
    eng = make("hang")                          # does not end when its input closes
    proc = eng._proc
    real_wait = proc.wait

    def wait(timeout=None):
        if timeout is not None and timeout > 1:
            raise KeyboardInterrupt             # while close() waits for the host to end
        return real_wait(timeout)

    monkeypatch.setattr(proc, "wait", wait)
    with pytest.raises(KeyboardInterrupt):
        eng.close()
    assert proc.poll() is not None


# --------------------------------------------------------------- two renders on one avatar

ONE_AT_A_TIME = "open the avatar again to render in parallel"


def _index_and_stream(frames):
    """(frame numbers, the set of host streams they came from) of fake-host frames."""
    return [int(f[0, 0, 0]) for f in frames], {int(f[0, 0, 1]) for f in frames}


def test_a_render_replaced_by_a_newer_one_says_so_and_the_newer_one_renders_whole(fake):
    make, _ = fake
    av = op.Avatar(make(), "mirovex2")
    old = av.render(pcm(25600 * 2))
    assert int(next(old)[0, 0, 0]) == 0
    new = av.render(pcm(16000, 2000))
    got = [next(new)]
    with pytest.raises(Failed) as ei:           # the suspended render is resumed
        next(old)
    assert "a newer render on this avatar replaced this one" in str(ei.value)
    assert ONE_AT_A_TIME in str(ei.value)
    got += list(new)                            # undisturbed by the failure of the old one
    index, streams = _index_and_stream(got)
    assert index == list(range(20)) and len(streams) == 1
    assert len(list(av.render(pcm(4000)))) == 5


def test_a_render_started_while_another_thread_renders_is_refused_at_once(fake):
    make, read_log = fake
    av = op.Avatar(make(), "mirovex2")
    inside, go = threading.Event(), threading.Event()

    def pieces():
        yield pcm(3200)
        inside.set()                            # the engine is inside the render, drawing audio
        go.wait(WAIT)
        yield pcm(3200)

    got = {}

    def run():
        try:
            got["frames"] = list(av.render(pieces()))
        except Exception as e:  # noqa: BLE001
            got["error"] = e

    th = threading.Thread(target=run, daemon=True)
    th.start()
    try:
        assert inside.wait(WAIT)
        resets = read_log().count("reset")
        with pytest.raises(Failed) as ei:
            list(av.render(pcm(1600)))
        assert "another render is running on this avatar" in str(ei.value)
        assert ONE_AT_A_TIME in str(ei.value)
        assert read_log().count("reset") == resets  # the host's stream was not touched
    finally:
        go.set()
        th.join(WAIT)
    index, streams = _index_and_stream(got["frames"])
    assert index == list(range(8)) and len(streams) == 1


@pytest.mark.parametrize("newer", ["suspended", "ended"])
def test_a_render_that_ends_early_after_a_newer_one_started_leaves_the_host_alone(fake, newer):
    make, read_log = fake
    av = op.Avatar(make(), "mirovex2")
    old = av.render(pcm(25600 * 2))
    next(old)
    new = av.render(pcm(16000, 2000))
    got = [next(new)] if newer == "suspended" else list(new)
    resets = read_log().count("reset")
    old.close()                                 # its interrupt belongs to a stream that is gone
    index, streams = _index_and_stream(got + list(new))
    assert index == list(range(20)) and len(streams) == 1
    assert len(list(av.render(pcm(800)))) == 1  # the host has read every word sent before it
    assert read_log().count("reset") == resets + 1  # that render's own reset, and no other


def test_an_interrupt_held_before_its_write_leaves_a_newer_render_on_another_thread_whole(fake):
    """The interrupt of a render closed early on one thread is held after it decided to reset and
    before its write; meanwhile another thread starts a render and sends part of its speech. The
    reset must not go out in the middle of that render's stream."""
    make, read_log = fake
    eng = make()
    av = op.Avatar(eng, "mirovex2")
    closer = threading.current_thread()
    held, go = threading.Event(), threading.Event()
    send = eng._send

    def held_send(*parts, **kw):
        if parts == (m2._RESET,) and threading.current_thread() is not closer:
            held.set()
            assert go.wait(WAIT)
        return send(*parts, **kw)

    def close_early():
        old = av.render(pcm(25600 * 2))
        next(old)
        eng._send = held_send
        old.close()                             # interrupts the engine

    first = threading.Thread(target=close_early, daemon=True)
    first.start()
    try:
        assert held.wait(WAIT)
        del eng._send                           # the newer render writes as ever

        def pieces():
            yield pcm(3200, 2000)               # 4 frames' worth reaches the host
            go.set()                            # the interrupt goes on, to its write
            first.join(WAIT)
            yield pcm(12800, 2000)

        got = list(av.render(pieces()))
    finally:
        go.set()
        first.join(WAIT)
    assert not first.is_alive()
    index, streams = _index_and_stream(got)
    assert index == list(range(20)) and len(streams) == 1
    assert read_log().count("reset") == 2       # each render's own reset, and no other
    assert len(list(av.render(pcm(800)))) == 1


class _Broken(Exception):
    """A wait on one of the engine's locks that the test gave up on."""


class _Watched:
    """Stands in for one of the engine's locks: `after()` runs on every acquisition that
    succeeded, and a wait without a time-out raises `_Broken` once `broken` is set, so that a
    freeze fails the test instead of hanging it."""

    def __init__(self, real, broken, after):
        self._real, self._broken, self._after = real, broken, after

    def acquire(self, blocking=True, timeout=-1):
        if not blocking or timeout >= 0:
            got = self._real.acquire(blocking, timeout)
        else:
            while not (got := self._real.acquire(timeout=0.05)):
                if self._broken.is_set():
                    raise _Broken("waited for a lock that never came free")
        if got:
            self._after()
        return got

    def release(self):
        self._real.release()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


def test_an_interrupt_the_collector_runs_inside_the_engine_lock_never_waits_for_the_input(fake):
    """Thread B's render is closed early: its interrupt is held after it decided to reset, and again
    once it holds the host's input. Thread A starts a render, drops it in a reference cycle, and the
    collector ends it inside A's next region of the engine's lock, where its interrupt must not wait
    for the input that B holds while B waits for that lock."""
    import gc

    make, _ = fake
    eng = make()
    av = op.Avatar(eng, "mirovex2")
    broken = threading.Event()
    decided, go, dropped, b_holds, b_go = (threading.Event() for _ in range(5))
    threads = {}
    collect_on = []                             # the thread whose next lock region collects
    hold_b = []                                 # the thread held once it takes the input

    def in_wlock():
        if hold_b and threading.current_thread() is hold_b[0]:
            hold_b.clear()
            b_holds.set()
            assert b_go.wait(WAIT)

    def in_lock():
        if collect_on and threading.current_thread() is collect_on[0]:
            collect_on.clear()
            b_go.set()                          # B goes on, to take the engine's lock
            gc.collect()                        # ends A's dropped render here

    eng._lock = _Watched(eng._lock, broken, in_lock)
    eng._wlock = _Watched(eng._wlock, broken, in_wlock)
    send = eng._send

    def held_send(*parts, **kw):
        if threading.current_thread() is threads["B"] and kw.get("run") is not None:
            decided.set()
            assert go.wait(WAIT)
            hold_b.append(threads["B"])
        return send(*parts, **kw)

    got = {}

    def b_side():
        old = av.render(pcm(25600 * 2))
        next(old)
        eng._send = held_send
        old.close()                             # interrupts the engine

    def a_side():
        gen = av.render(pcm(25600 * 2))
        next(gen)
        cycle = [gen]
        cycle.append(cycle)
        del gen, cycle
        dropped.set()
        assert b_holds.wait(WAIT)
        collect_on.append(threading.current_thread())
        got["later"] = list(av.render(pcm(16000, 2000)))

    was_enabled = gc.isenabled()
    gc.disable()                                # the collector runs only where the test says
    try:
        threads["B"] = threading.Thread(target=b_side, daemon=True)
        threads["A"] = threading.Thread(target=a_side, daemon=True)
        threads["B"].start()
        assert decided.wait(WAIT)
        threads["A"].start()
        assert dropped.wait(WAIT)
        go.set()
        for th in threads.values():
            th.join(20)
        frozen = sorted(name for name, th in threads.items() if th.is_alive())
    finally:
        broken.set()                            # a freeze unwinds instead of hanging the run
        go.set()
        b_go.set()
        for th in threads.values():
            th.join(WAIT)
        if was_enabled:
            gc.enable()
    assert frozen == []
    index, streams = _index_and_stream(got["later"])
    assert index == list(range(20)) and len(streams) == 1
    closer = threading.Thread(target=eng.close, daemon=True)
    closer.start()
    closer.join(20)
    assert not closer.is_alive()


def test_a_render_the_collector_ends_inside_a_newer_one_leaves_it_whole(fake, collected_inside):
    make, _ = fake
    av = op.Avatar(make(), "mirovex2")
    results = collected_inside(av, pcm(25600 * 2), pcm(16000, 2000), range(1, 401))
    spoiled = [(t, r) for t, r in enumerate(results, 1)
               if isinstance(r, Exception) or _index_and_stream(r)[0] != list(range(20))
               or len(_index_and_stream(r)[1]) != 1]
    assert spoiled == []


# --------------------------------------------------------------- the real host

@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    from tools import bundles
    return bundles.make_bundle(str(tmp_path_factory.mktemp("m2") / "avatar"), form="dir")


@pytest.fixture
def host_env(tmp_path, monkeypatch):
    from tools import bundles
    bundles.isolate_host_env(monkeypatch, tmp_path)


def test_real_host_renders_frames(bundle, host_env):
    eng = Mirovex2Engine(bundle)
    try:
        assert eng.frames_per_second == 20
        frames = list(eng.frames([pcm(16000 + 400, 3000)]))
        assert len(frames) == 21
        assert frames[0].shape == (720, 416, 3) and frames[0].dtype == np.uint8
        eng.interrupt()
        assert len(list(eng.frames([pcm(8000, -3000)]))) == 10
    finally:
        eng.close()
    assert eng._proc.returncode == 0


def test_close_ends_a_frozen_host_under_a_blocked_writer(bundle, host_env):
    # A render's audio fills the input of a host that stopped reading; close() from another
    # thread ends the host without waiting on that writer: bounded, nothing of the host left.
    eng = Mirovex2Engine(bundle, close_timeout=1.0)
    proc = eng._proc
    try:
        freeze(proc)
        render = Call(lambda: list(eng.frames([pcm(16000 * 10)])))
        time.sleep(0.3)
        assert render.running()
        close = Call(eng.close)
        close.outcome()
        err = render.outcome(5.0)
        assert isinstance(err, EngineFailed) and "closed" in str(err)
        assert render.ended <= close.ended
        assert proc.returncode is not None
        assert proc.stdin.closed and proc.stdout.closed and proc.stderr.closed
        assert not eng._out_thread.is_alive() and not eng._err_thread.is_alive()
    finally:
        reap(proc)


def _empty_bundle(tmp_path):
    (tmp_path / "avatar").mkdir()
    return str(tmp_path / "avatar")


def _split_without_its_encoder(tmp_path):
    from tools import bundles
    path = bundles.make_bundle(str(tmp_path / "split"), split=True)
    os.remove(os.path.join(path, "shared-enc.tflite"))
    return path


@pytest.mark.parametrize("make, kind, words", [
    (_empty_bundle, EngineFailed, "FATAL: no canon.bin in"),
    (_split_without_its_encoder, EngineUnavailable, "is NOT on this machine"),
])
def test_real_host_refusals(tmp_path, host_env, make, kind, words):
    with pytest.raises(kind) as ei:
        Mirovex2Engine(make(tmp_path))
    assert ei.value.detail.startswith("FATAL: ") and words in ei.value.detail


def test_host_command_prefers_the_console_script(tmp_path, monkeypatch):
    from velmoria._mirovex2 import _apple

    assert _apple.bundled_host() is None
    script = os.path.join(os.path.dirname(sys.executable), "reelhost_stream")
    if os.path.exists(script):
        assert m2._host_command("/b") == [script, "render-stream", "/b"]
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
    cmd = m2._host_command("/b")
    assert cmd[:2] == [str(tmp_path / "python"), "-c"] and cmd[-2:] == ["render-stream", "/b"]
