"""Offline render: the `Avatar` object, the render loop with its statistics, short-render checks and
failure mapping, the render clock and chunking, and the session and fixture engine adapters."""

import logging
import pathlib
import re
import threading

import numpy as np
import pytest

from tools import avatars, bundles, s2u_gen
import velmoria._video as video
import velmoria._open as op
from velmoria._borrow import BorrowUnavailable
from velmoria._errors import Failed, InvalidAvatar, NotSupported
from velmoria._session import BYTES_PER_FRAME, FPS, LS_UTT_IDLE, LS_UTT_SPEECH, EngineFailed, EngineUnavailable

NO_FRAMES = "no frames came out of that render \u2014 check that the audio has speech in it, then try again"


pytestmark = pytest.mark.usefixtures("cache")  # every test gets a private avatar cache


class Engine:
    """A scripted engine adapter: draws every chunk, then yields `n` frames (or fails at `fail_at`)."""

    def __init__(self, n=3, fps=None, reason=None, fail_at=None, error=None, interrupt_error=None):
        self.n, self.fail_at, self.error, self.interrupt_error = n, fail_at, error, interrupt_error
        if fps is not None:
            self.frames_per_second = fps
        if reason is not None:
            self.stop_reason = reason
        self.chunks = []
        self.calls = []

    def frames(self, chunks):
        self.calls.append("frames")
        for c in chunks:
            self.chunks.append(c)
        for i in range(self.n):
            if i == self.fail_at:
                raise self.error
            yield ("frame", i)

    def interrupt(self):
        self.calls.append("interrupt")
        if self.interrupt_error is not None:
            raise self.interrupt_error

    def close(self):
        self.calls.append("close")


def _frames_of(seconds_frames, fps=25):
    """A clip worth exactly `seconds_frames` frames at `fps`."""
    return bytes(int(seconds_frames * BYTES_PER_FRAME * FPS / fps))


# --------------------------------------------------------------------------- the avatar object


def test_render_is_lazy():
    eng = Engine()
    av = op.Avatar(eng, "solvane1")
    av._closed = True
    gen = av.render(b"\0\0")
    assert eng.calls == []
    with pytest.raises(Failed) as ei:
        next(gen)
    assert str(ei.value) == "this avatar is closed" and ei.value.detail is None
    av = op.Avatar(eng, "solvane1")
    gen = av.render(12)
    with pytest.raises(TypeError, match="; got int$"):
        next(gen)
    assert eng.calls == []
    av.render(b"").close()  # never started: nothing runs
    assert eng.calls == []


@pytest.mark.parametrize("out, text", [
    (pathlib.Path("x/out.mp4"), "x/out.mp4"),
    ("x/out.mp4", "x/out.mp4"),
    (b"x/out.mp4", "x/out.mp4"),            # a file name, not "b'x/out.mp4'"
    (b"x/\xffout.mp4", "x/\udcffout.mp4"),  # as the file system decodes it
    (5, "5"),
])
def test_render_to_video_file(monkeypatch, out, text):
    seen = []
    monkeypatch.setattr(video, "_write", lambda avatar, audio, path: seen.append((avatar, audio, path)) or 42)
    av = op.Avatar(Engine(), "mirovex2")
    audio = object()
    assert av.render(audio, out) == 42
    ((a, b, c),) = seen
    assert a is av and b is audio and c == text and type(c) is str
    if isinstance(out, str):
        assert c is out
    assert list(av.render(b"\0" * 10, out_mp4=None)) == [("frame", 0), ("frame", 1), ("frame", 2)]


def test_release_once_and_close_errors():
    eng = Engine()
    with op.Avatar(eng, "solvane1") as av:
        pass
    av._release()
    assert eng.calls == ["close"] and av._closed

    class Breaking(Engine):
        def close(self):
            self.calls.append("close")
            raise RuntimeError("close failed")

    bad = Breaking()
    with pytest.raises(RuntimeError, match="close failed"):
        with op.Avatar(bad, "solvane1") as av:
            pass
    assert av._closed
    av._release()
    av.__del__()  # finalisation never raises
    assert bad.calls == ["close"]

    eng = Engine()
    with pytest.raises(KeyError):
        with op.Avatar(eng, "solvane1"):
            raise KeyError("inside")
    assert eng.calls == ["close"]
    half = op.Avatar.__new__(op.Avatar)  # construction never completed
    half.__del__()


def test_close_releases_once_and_refuses_later_renders():
    eng = Engine()
    av = op.Avatar(eng, "solvane2-light")
    assert av.close() is None and av._closed
    av.close()
    with av:  # leaving a block after close() closes nothing more
        pass
    del av
    assert eng.calls == ["close"]
    av = op.Avatar(eng, "solvane2-light")
    av.close()
    with pytest.raises(Failed, match="^this avatar is closed$"):
        next(av.render(b"\0\0"))
    assert eng.calls == ["close", "close"]


# --------------------------------------------------------------------------- render loop


def test_render_statistics_and_log(caplog):
    eng = Engine(n=4)
    av = op.Avatar(eng, "solvane1")
    with caplog.at_level(logging.INFO, logger="velmoria"):
        frames = list(av.render(b"\1\0" * 100))
    assert frames == [("frame", i) for i in range(4)]
    assert eng.chunks == [b"\1\0" * 100] and "interrupt" not in eng.calls
    st = av._render_stats
    assert st.frames == 4 and st.render_seconds >= 1e-9 and st.render_fps == 4 / st.render_seconds
    (rec,) = [r for r in caplog.records if r.name == "velmoria"]
    assert rec.levelno == logging.INFO
    assert re.fullmatch(
        r"velmoria: render 4 frames in \d+\.\d\d s = \d+\.\d fps steady state "
        r"\(first audio push -> last frame; model load excluded\)",
        rec.getMessage(),
    )


@pytest.mark.parametrize(
    "expected, delivered, outcome",
    [
        (100, 98, "ok"),
        (100, 97, "early"),
        (150, 147, "ok"),
        (150, 146, "early"),
        (3, 1, "ok"),
        (3, 0, "none"),
        (2, 0, "none"),  # audio that should give frames and gave none always fails
        (1, 0, "none"),
        (2, 1, "ok"),
    ],
)
def test_short_render_floor(caplog, expected, delivered, outcome):
    eng = Engine(n=delivered, fps=25)
    av = op.Avatar(eng, "solvane2-light")
    av._render_stats = "previous"
    gen = av.render(_frames_of(expected))
    if outcome == "ok":
        assert len(list(gen)) == delivered
        return
    with caplog.at_level(logging.INFO, logger="velmoria"):
        with pytest.raises(Failed) as ei:
            list(gen)
    err = ei.value
    assert err.__cause__ is None and err.__context__ is None
    assert "interrupt" not in eng.calls
    if outcome == "none":
        assert str(err) == NO_FRAMES and err.detail == "engine=solvane2-light delivered 0 frames"
        assert av._render_stats is None and not caplog.records
    else:
        assert av._render_stats.frames == delivered and len(caplog.records) == 1
        assert str(err).startswith("that render stopped early \u2014 ")
        assert f"{delivered} frames came out of the {expected} this audio" in str(err)


def test_short_render_message_and_detail():
    eng = Engine(n=97, fps=25, reason="quiet-deadline (10s with no frame)")
    with pytest.raises(Failed) as ei:
        list(op.Avatar(eng, "solvane2-golden").render(_frames_of(100)))
    assert str(ei.value) == (
        "that render stopped early \u2014 97 frames came out of the 100 this audio should produce, "
        "so the video would be short. Render it again."
    )
    assert ei.value.detail == (
        "engine=solvane2-golden delivered 97 frames, expected >= 98 (audio implies 100 at 25 fps); "
        "the render ended on: quiet-deadline (10s with no frame)"
    )
    eng = Engine(n=97, fps=25)
    with pytest.raises(Failed) as ei:
        list(op.Avatar(eng, "mirovex2").render(_frames_of(100)))
    assert ei.value.detail.endswith("the render ended on: not recorded")


@pytest.mark.parametrize(
    "engine, audio",
    [
        (Engine(n=0), b"\0" * 64000),  # no engine rate: only zero frames fail
        (Engine(n=0, fps=25), [b"\0" * 64000]),  # pieces: no expected count
        (Engine(n=0, fps=25), b"\0" * 100),  # shorter than a frame
    ],
)
def test_zero_frames_without_expectation(engine, audio):
    with pytest.raises(Failed, match="^no frames came out"):
        list(op.Avatar(engine, "solvane1").render(audio))


def test_early_stop_interrupts_once():
    eng = Engine(n=10, fps=25)
    av = op.Avatar(eng, "solvane1")
    av._render_stats = "previous"
    gen = av.render(_frames_of(10))
    assert [next(gen) for _ in range(3)] == [("frame", 0), ("frame", 1), ("frame", 2)]
    gen.close()
    assert eng.calls == ["frames", "interrupt"] and av._render_stats == "previous"


class Streams:
    """An engine whose renders are streams of their own, as the s2u engine's are: it keeps every
    frame sequence it made (so dropping one does not close it), and its `interrupt()` ends none."""

    frames_per_second = 25

    def __init__(self):
        self.made, self.events = [], []

    def frames(self, chunks):
        gen = self._frames(len(self.made), chunks)
        self.made.append(gen)
        return gen

    def _frames(self, k, chunks):
        try:
            for c in chunks:
                for i in range(len(c) // 1280):
                    yield (k, i)
        finally:
            self.events.append(("ended", k))

    def interrupt(self):
        self.events.append("interrupt")

    def close(self):
        pass


@pytest.mark.parametrize("how", ["close", "throw", "drop"])
def test_an_abandoned_render_ends_its_own_stream_only(how):
    eng = Streams()
    av = op.Avatar(eng, "solvane2-unified")
    first, second = av.render(_frames_of(10)), av.render(_frames_of(10))
    assert next(first) == (0, 0) and next(second) == (1, 0)
    if how == "close":
        first.close()
    elif how == "throw":
        with pytest.raises(Failed, match="^the render stopped$"):
            first.throw(ValueError("consumer failed"))
    else:
        del first
    assert eng.events == [("ended", 0), "interrupt"]  # its stream ended, then the engine was told
    assert [f for f in second] == [(1, i) for i in range(1, 10)]  # the other render goes on
    assert eng.events[2:] == [("ended", 1)]


@pytest.mark.parametrize(
    "error, cls, message, detail",
    [
        (EngineUnavailable("gone", "d1"), NotSupported, "gone", "d1"),
        (EngineFailed("broke", "d2"), Failed, "broke", "d2"),
        (BorrowUnavailable("lost", detail="d3", kind="install"), Failed, "lost", "d3"),
        (ValueError("odd"), Failed, "the render stopped", "self"),
    ],
)
def test_engine_failure_mapping(error, cls, message, detail):
    eng = Engine(n=5, fail_at=2, error=error)
    av = op.Avatar(eng, "solvane2-light")
    got = []
    with pytest.raises(Exception) as ei:
        for f in av.render(b"\0" * 3200):
            got.append(f)
    err = ei.value
    assert type(err) is cls and str(err) == message
    assert err.detail is error if detail == "self" else err.detail == detail
    assert err.__cause__ is None and err.__suppress_context__ and err.__context__ is error
    assert len(got) == 2 and eng.calls.count("interrupt") == 1 and av._render_stats is None


@pytest.mark.parametrize("error", [InvalidAvatar("as it is"), KeyboardInterrupt()])
def test_engine_errors_passed_unchanged(error):
    eng = Engine(n=5, fail_at=0, error=error)
    with pytest.raises(type(error)) as ei:
        list(op.Avatar(eng, "solvane2-light").render(b"\0" * 3200))
    assert ei.value is error and ei.value.__suppress_context__ is False
    assert eng.calls.count("interrupt") == 1


def test_an_engine_that_gives_no_frame_sequence_fails_the_render_with_its_own_error():
    boom = RuntimeError("no sequence")
    eng = Engine()

    def frames(chunks):
        raise boom

    eng.frames = frames
    with pytest.raises(RuntimeError) as ei:
        next(op.Avatar(eng, "solvane1").render(b"\0" * 3200))
    assert ei.value is boom and eng.calls == []  # unmapped, and nothing to interrupt


def test_failing_interrupt_replaces_the_error():
    boom = RuntimeError("reset failed")
    eng = Engine(n=5, fail_at=1, error=ValueError("first"), interrupt_error=boom)
    with pytest.raises(Failed) as ei:
        list(op.Avatar(eng, "solvane1").render(b"\0" * 3200))
    assert str(ei.value) == "the render stopped" and ei.value.detail is boom


@pytest.mark.parametrize("bad", [12, "/no/such/audio.wav"])
def test_bad_piece_of_iterable(bad):
    eng = Engine(n=3)
    with pytest.raises(Failed) as ei:
        list(op.Avatar(eng, "solvane1").render([b"\0\0", bad]))
    assert str(ei.value) == "the render stopped"
    assert isinstance(ei.value.detail, (TypeError, FileNotFoundError))
    assert eng.chunks == [b"\0\0"] and eng.calls == ["frames", "interrupt"]


def test_whole_input_refused_at_first_request():
    eng = Engine()
    gen = op.Avatar(eng, "solvane1").render(np.zeros(4, np.int32))
    with pytest.raises(TypeError, match=r"^audio arrays must be int16, or float32/float64 in \[-1, 1\]; got int32$"):
        next(gen)
    assert "frames" not in eng.calls


# --------------------------------------------------------------------------- clock and chunks


def test_render_clock():
    c = op._RenderClock()
    assert c.stats() is None
    assert list(c.chunks([b"a", b"b"])) == [b"a", b"b"] and c.stats() is None  # no frame
    c = op._RenderClock()
    c.frame()
    assert c.stats() is None  # no chunk
    c._t0 = c._t1 = 5.0
    c._n = 1
    assert c.stats() == (1, 1e-9, 1 / 1e-9)
    assert c.stats().render_fps == c.stats()[2]


def test_chunks_and_whole_clip():
    assert list(op._chunks(b"abc")) == [b"abc"]
    assert list(op._chunks([])) == []
    assert [len(c) for c in op._chunks([bytes(6400), b"", bytes(320)])] == [6400, 0, 320]
    drawn = []

    def source():
        for i in range(3):
            drawn.append(i)
            yield bytes(2)

    gen = source()
    assert op._whole_clip(gen) is None and drawn == []
    assert op._whole_clip([b"x"]) is None and op._whole_clip((b"x",)) is None
    chunks = op._chunks(gen)
    next(chunks)
    assert drawn == [0]
    with pytest.raises(TypeError) as ei:
        op._whole_clip(7)
    assert str(ei.value) == (
        "audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
        "or an iterable of those; got int"
    )
    assert op._whole_clip(np.zeros((1, 1, 4), np.int16)) == bytes(8)  # taken whole, any axes


@pytest.mark.parametrize(
    "nbytes, fps, n",
    [(96000, 25, 75), (96000, 20, 60), (1000, 25, None), (0, 25, None), (96000, None, None),
     (96000, 0, None), (int(74.9 * 1280), 25, 74)],
)
def test_expected_frames(nbytes, fps, n):
    assert op._expected_frames(bytes(nbytes), fps) == n
    assert op._expected_frames(None, 25) is None


# --------------------------------------------------------------------------- session adapter


class Clock:
    def __init__(self):
        self.t = 0.0
        self.naps = 0

    def now(self):
        return self.t

    def nap(self, dt):
        self.naps += 1
        self.t += dt


class Session:
    """Scripted session: `script` lists what successive pulls return; None once it runs out.
    A ("tick", dt) item advances the clock and is not itself a pull result."""

    def __init__(self, script, clock, borrow=None, fail=None):
        self.script = list(script)
        self.clock = clock
        self.borrow = borrow
        self.fail = fail
        self.log = []

    def reset(self):
        self.log.append("reset")
        if self.fail == "reset":
            raise RuntimeError("reset failed")

    def push(self, chunk):
        self.log.append(("push", len(chunk)))

    def end(self):
        self.log.append("end")

    def check_render(self):
        self.log.append("check")

    def pull(self):
        while self.script and isinstance(self.script[0], tuple) and self.script[0][0] == "tick":
            self.clock.t += self.script.pop(0)[1]
        if not self.script:
            return None
        item = self.script.pop(0)
        return None if item is None else item

    def close(self):
        self.log.append("close")


class Borrow:
    def __init__(self, log):
        self.log = log

    def check(self):
        self.log.append("borrow")


S, I = LS_UTT_SPEECH, LS_UTT_IDLE


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(op, "_now", c.now)
    monkeypatch.setattr(op, "_nap", c.nap)
    monkeypatch.setattr(op, "_QUIET", 0.01)
    return c


def _session_engine(script, clock, **kw):
    s = Session(script, clock, **kw)
    return op._SessionEngine("unused", session=s), s


def test_session_phases_and_idle_stop(clock):
    log = []
    eng, s = _session_engine(
        [("i0", I), ("s1", S), ("i2", I), None, None, ("s3", S), ("x4", 99), ("i5", I), ("never", S)],
        clock,
        borrow=Borrow(log),
    )
    s.log = log
    assert not hasattr(eng, "stop_reason")
    frames = list(eng.frames([b"ab", b""]))
    assert frames == ["s1", "i2", "s3", "x4"]
    assert eng.stop_reason == "idle-frame (avatar returned to rest)"
    assert log == [
        "reset", ("push", 2), "borrow", "borrow", "check", ("push", 0), "check",
        "end", "borrow", "borrow",
    ]
    assert eng.frames_per_second == FPS


def test_session_quiet_deadline(clock):
    eng, s = _session_engine([("s1", S)], clock)
    assert list(eng.frames([b"ab"])) == ["s1"]
    assert eng.stop_reason == "quiet-deadline (0s with no frame)"
    assert clock.naps == 3  # a test at exactly the deadline does not stop
    assert s.log[-2:] == ["end", "check"]


def test_session_drain_frames_renew_the_deadline(clock):
    eng, s = _session_engine([None, ("tick", 0.008), ("s1", S), ("tick", 0.008), ("s2", S)], clock)
    assert list(eng.frames([])) == ["s1", "s2"]  # 0.016 s after end(), each frame renewed it
    assert s.log[:2] == ["reset", "end"]


def test_session_no_speech(clock):
    eng, s = _session_engine(
        [None, ("i0", I), ("tick", 0.006), ("i1", I), ("tick", 0.006), ("i2", I), ("s3", S)], clock
    )
    assert list(eng.frames([b"ab"])) == []
    assert eng.stop_reason == "no-speech-in-utterance"
    assert s.log[-1] == "check" and s.script == [("s3", S)]


@pytest.mark.parametrize("quiet, text", [(10.0, "10"), (2.5, "2"), (0.4, "0")])
def test_session_quiet_text(clock, monkeypatch, quiet, text):
    monkeypatch.setattr(op, "_QUIET", quiet)
    eng, _ = _session_engine([("s1", S)], clock)
    list(eng.frames([b"ab"]))
    assert eng.stop_reason == f"quiet-deadline ({text}s with no frame)"


def test_session_unfinished_and_interrupt(clock):
    eng, s = _session_engine([("s1", S), ("s2", S)], clock)
    gen = eng.frames([b"ab"])
    next(gen)
    gen.close()
    assert eng.stop_reason == "unfinished"
    eng, s = _session_engine([("bad",)], clock)
    with pytest.raises(ValueError):
        list(eng.frames([b"ab"]))
    assert eng.stop_reason == "unfinished"
    eng, s = _session_engine([], clock, fail="reset")
    assert eng.interrupt() is None
    eng.close()
    eng.close()
    assert s.log.count("close") == 2


@pytest.mark.parametrize("value", ["", "abc", "nan", "inf", "-1", "  7.5 "])
def test_quiet_from_environment(monkeypatch, value):
    monkeypatch.setenv("VELMORIA_RENDER_QUIET", value)
    assert op._quiet_from_env() == (7.5 if value.strip() == "7.5" else 10.0)


def test_session_render_through_open(tmp_path):
    d = avatars.make_solvane2(tmp_path / "d")
    with op.open(d) as av:
        frames = list(av.render(avatars.pcm(1.0)))
        assert len(frames) == 25 and frames[0].shape == (48, 64, 3) and frames[0].dtype == np.uint8
        assert av._engine.stop_reason == "idle-frame (avatar returned to rest)"
        assert av._render_stats.frames == 25
        pieces = [avatars.pcm(0.3), b"", avatars.pcm(0.3)]
        assert len(list(av.render(pieces))) == 15
    f = avatars.make_solvane2(tmp_path, form="imx")
    with op.open(f) as av:
        assert len(list(av.render(avatars.pcm(0.4)))) == 10


def test_session_render_failure_is_mapped(tmp_path):
    d = avatars.make_solvane2(tmp_path / "d")
    av = op.open(d)
    av._engine._s.close()  # the session refuses from now on
    with pytest.raises(Failed) as ei:
        list(av.render(avatars.pcm(0.2)))
    assert str(ei.value) == "the avatar's session is closed" and ei.value.__cause__ is None


# --------------------------------------------------------------------------- fixture adapter


class Runtime:
    """`ready[k]` ticks become available after the k-th push."""

    def __init__(self, ready, frame):
        self.ready = list(ready)
        self.frame = frame
        self.pushed = []
        self.resets = 0
        self.avail = 0

    def reset_stream(self):
        self.resets += 1

    def push_audio(self, samples):
        self.pushed.append(samples)
        self.avail += self.ready.pop(0)

    def ticks_available(self):
        return self.avail

    def pull_frame(self):
        self.avail -= 1
        return (7, self.frame, "extra") if self.avail else self.frame


def _fixture_engine(rt):
    eng = op._FixtureEngine.__new__(op._FixtureEngine)
    eng._fx, eng._rt, eng._runs = object(), rt, op._Runs()
    return eng


def test_fixture_conversion_in_both_directions():
    bgr = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    rt = Runtime([2], bgr)
    eng = _fixture_engine(rt)
    pcm = np.array([-32768, 0, 32767], np.int16).tobytes()
    out = list(eng.frames([b"", pcm]))
    (samples,) = rt.pushed
    assert samples.dtype == np.float32 and samples.tolist() == [-1.0, 0.0, 32767 / 32768]
    assert len(out) == 2 and rt.resets == 1
    for f in out:
        assert f.flags.c_contiguous and f.shape == bgr.shape and f.dtype == np.uint8
        assert (f[..., 0] == bgr[..., 2]).all() and (f[..., 2] == bgr[..., 0]).all()
        assert not np.shares_memory(f, bgr)
    rt.ready = [0, 1]
    gen = eng.frames([pcm, pcm])
    next(gen)  # a push that readies no tick yields nothing; the next one's tick comes then
    assert len(rt.pushed) == 3 and rt.resets == 2 and list(gen) == []


def test_fixture_close_and_interrupt():
    eng = _fixture_engine(Runtime([], None))
    eng.close()
    eng.close()
    eng.interrupt()
    assert eng._rt is None and eng._fx is None


def test_fixture_render_through_open(tmp_path):
    src = avatars.write_fixture(tmp_path / "a.fx", spt=640)
    with op.open(src) as av:
        frames = list(av.render(avatars.pcm(0.5)))
        assert len(frames) == 12 and frames[0].shape == (48, 64, 3)
        assert (frames[0][..., 2] >= 1).all()  # BGR channel 0 (shape index) is RGB channel 2
        # Pieces that split a sample render the same frames as the whole clip.
        pcm = avatars.pcm(0.5)
        split = list(av.render([pcm[:6401], pcm[6401:6402], pcm[6402:]]))
        assert len(split) == 12 and all(np.array_equal(a, b) for a, b in zip(split, frames))
        # 700 samples leave 60 behind; the next render starts afresh, so 1220 samples give one frame.
        assert len(list(av.render(avatars.pcm(700 / 16000)))) == 1
        assert len(list(av.render(avatars.pcm(1220 / 16000)))) == 1


# --------------------------------------------------------------------------- two renders on one avatar

REPLACED = ("a newer render on this avatar replaced this one \u2014 an avatar renders one clip at a time; "
            "open the avatar again to render in parallel")
CLIP_A, CLIP_B = avatars.pcm(1.68), avatars.pcm(1.0, amp=0.6, hz=440.0)  # 42 and 25 frames, told apart


@pytest.fixture(params=["solvane1", "solvane2-light", "solvane2-golden"])
def shared(request, tmp_path):
    """An open avatar of one of this module's own adapters, with what each clip renders to alone."""
    if request.param == "solvane1":
        src = avatars.write_fixture(tmp_path / "a.fx")
    else:
        src = avatars.make_solvane2(tmp_path, engine=request.param)
    with op.open(src) as av:
        alone = {clip: list(av.render(clip)) for clip in (CLIP_A, CLIP_B)}
        assert len(alone[CLIP_A]) == 42 and len(alone[CLIP_B]) == 25
        yield av, alone


def _same(frames, alone):
    return len(frames) == len(alone) and all(np.array_equal(a, b) for a, b in zip(frames, alone))


def _replaced(gen):
    """Resume a render that another one replaced: its next request fails, and says why."""
    with pytest.raises(Failed) as ei:
        next(gen)
    assert str(ei.value) == REPLACED and ei.value.__cause__ is None


@pytest.mark.parametrize("newer, old_then", [
    ("to-its-end", "resumed"),
    ("suspended", "resumed"),  # the old render's failure leaves the newer one's stream alone
    ("suspended", "closed"),   # and so does its early end
])
def test_a_replaced_render_fails_and_the_newer_one_renders_whole(shared, newer, old_then):
    av, alone = shared
    old = av.render(CLIP_A)
    got = [next(old) for _ in range(3)]
    new = av.render(CLIP_B)
    half = list(new) if newer == "to-its-end" else [next(new) for _ in range(10)]
    stats = av._render_stats
    if old_then == "resumed":
        _replaced(old)
    else:
        old.close()
    assert av._render_stats is stats  # a failed or abandoned render keeps no statistics
    assert _same(half + list(new), alone[CLIP_B]) and _same(got, alone[CLIP_A][:3])
    assert _same(list(av.render(CLIP_A)), alone[CLIP_A])  # the avatar renders on as before


def test_renders_on_two_threads_each_end_whole_or_replaced(shared):
    av, alone = shared
    both_started = threading.Barrier(2, timeout=60)
    outcome = {}

    def run(clip):
        frames = []
        try:
            gen = av.render(clip)
            try:
                frames.append(next(gen))
            finally:
                both_started.wait()  # both renders have begun before either goes on
            for f in gen:
                frames.append(f)
                if len(frames) > len(alone[clip]):
                    break  # more frames than the clip has: stop a render that would not end
            outcome[clip] = frames
        except Failed as e:
            outcome[clip] = e

    for _ in range(3):
        outcome.clear()
        threads = [threading.Thread(target=run, args=(clip,)) for clip in (CLIP_A, CLIP_B)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        whole = [c for c, o in outcome.items() if isinstance(o, list) and _same(o, alone[c])]
        failed = [c for c, o in outcome.items() if isinstance(o, Failed) and str(o) == REPLACED]
        seen = [len(o) if isinstance(o, list) else str(o) for o in outcome.values()]
        assert len(whole) == 1 and len(failed) == 1, seen  # the newer render is whole, the older fails


@pytest.mark.parametrize("newer", [None, "suspended", "ended"])
@pytest.mark.parametrize("elsewhere", [False, True], ids=["same-thread", "other-thread"])
def test_an_early_end_resets_the_stream_only_while_nothing_newer_started(newer, elsewhere):
    runs, log = op._Runs(), []

    def body(chunks, run):
        for c in chunks:
            yield runs.call(run, str, c)

    old = runs.frames(lambda: log.append("start"), body, "ab")
    next(old)
    if newer:
        new = runs.frames(lambda: log.append("start"), body, "cd")
        next(new)
        if newer == "ended":
            list(new)

    def end_early():  # what the render loop does when its consumer stops
        old.close()
        runs.interrupt(lambda: log.append("reset"))

    if elsewhere:
        th = threading.Thread(target=end_early)
        th.start()
        th.join()
    else:
        end_early()
    assert log.count("reset") == (0 if newer else 1)
    if newer == "suspended":
        assert list(new) == ["d"]


def test_a_render_the_collector_ends_inside_a_newer_one_leaves_it_whole(shared, collected_inside):
    av, alone = shared
    results = collected_inside(av, CLIP_A, CLIP_B, range(1, 401))
    spoiled = [(t, r if isinstance(r, Exception) else len(r)) for t, r in enumerate(results, 1)
               if isinstance(r, Exception) or not _same(r, alone[CLIP_B])]
    assert spoiled == []


@pytest.mark.parametrize("engine", ["solvane1", "solvane2-light", "solvane2-unified", "mirovex2"])
def test_a_render_that_starts_as_its_avatar_closes_fails_as_closed(engine, tmp_path, monkeypatch):
    if engine == "solvane1":
        src = avatars.write_fixture(tmp_path / "a.fx")
    elif engine == "solvane2-light":
        src = avatars.make_solvane2(tmp_path, engine=engine)
    elif engine == "solvane2-unified":
        src = s2u_gen.make_avatar(tmp_path / "s2u", form="dir")
    else:
        bundles.isolate_host_env(monkeypatch, tmp_path)
        src = bundles.make_bundle(str(tmp_path / "m2"))
    av = op.open(src)
    whole_clip = op._whole_clip

    def closing(audio):  # another thread closes the avatar just after the render looked
        av.close()
        return whole_clip(audio)

    monkeypatch.setattr(op, "_whole_clip", closing)
    with pytest.raises(Failed) as ei:
        next(av.render(avatars.pcm(0.5)))
    assert str(ei.value) == "this avatar is closed" and ei.value.__cause__ is None
