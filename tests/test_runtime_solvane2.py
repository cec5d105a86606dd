"""The solvane-2 runtime of the live session: the package's session runtime behind the native
runtime's calls."""

import gc
import json
import os
import threading
import time

import numpy as np
import pytest

from tests.live_fakes import pull_all
from tools.avatars import make_solvane2
from tools.signals import speech_like
from velmoria import _core, _loader, _session
from velmoria._borrow import BorrowUnavailable
from velmoria._runtimes import frames
from velmoria._runtimes.solvane2 import Solvane2Fixture, Solvane2Runtime

SPT = 640


def _f32(pcm16: np.ndarray) -> np.ndarray:
    return (pcm16.astype(np.float32) / np.float32(32767)).astype(np.float32)


def _speech(n, seed=0):
    return (speech_like(n, seed) * 32767).astype(np.int16)


def _session_frames(directory, pcm16, end=True):
    """What the session runtime itself renders for the same audio (RGB speech frames)."""
    with open(os.path.join(directory, "manifest.json")) as f:
        s = _session.Session(directory, json.load(f))
    s.push(pcm16.astype("<i2").tobytes())
    if end:
        s.end()
    out = []
    while (got := s.pull()) is not None and got[1] == _session.LS_UTT_SPEECH:
        out.append(got[0])
    return out


@pytest.fixture
def avatar(tmp_path):
    return make_solvane2(tmp_path, "dir", engine="solvane2-golden", width=40, height=30)


def test_frames_are_the_sessions_in_bgr(avatar):
    fx = Solvane2Fixture(avatar)
    assert (fx.frame_width, fx.frame_height) == (40, 30)
    assert (fx.audio_sample_rate, fx.audio_samples_per_tick) == (16000, SPT)
    rt = _core.Runtime(fx)
    assert isinstance(rt, Solvane2Runtime)
    pcm = _speech(10 * SPT + 100)
    rt.push_audio(_f32(pcm[:SPT - 1]))
    assert rt.ticks_available() == 0
    rt.push_audio(_f32(pcm[SPT - 1:]))
    assert rt.ticks_available() == 10  # the partial last tick waits for the end
    got = pull_all(rt)
    rt.end_utterance()
    got += pull_all(rt)
    want = _session_frames(avatar, pcm)
    assert [t for t, _ in got] == list(range(11)) and len(want) == 11
    for (_, bgr), rgb in zip(got, want):
        np.testing.assert_array_equal(bgr, rgb[..., ::-1])
    # The resting and first pictures were made at load: the avatar's picture, BGR, read-only.
    rest = rt.get_source_frame(-1)
    np.testing.assert_array_equal(rest, np.load(os.path.join(avatar, "face.npy"))[..., ::-1])
    assert rt.get_source_frame(0) is rest and not rest.flags.writeable
    with pytest.raises(IndexError):
        rt.get_source_frame(1)
    assert rt.samples_for_chunk(1) == 2 * SPT


def test_reset_drops_the_utterance(avatar):
    rt = _core.Runtime(Solvane2Fixture(avatar))
    rt.push_audio(_f32(_speech(5 * SPT)))
    rt.pull_frame()
    rt.reset_stream()
    assert rt.ticks_available() == 0
    loud = np.full(2 * SPT, 0.5, np.float32)
    rt.push_audio(loud)
    t, bgr = rt.pull_frame()
    assert t == 0  # a new utterance counts from tick 0
    want = _session_frames(avatar, np.frombuffer(
        np.round(loud * 32767).astype("<i2").tobytes(), "<i2"))[0]
    np.testing.assert_array_equal(bgr, want[..., ::-1])
    rt.end_utterance()
    with pytest.raises(_session.EngineFailed, match="after the end"):
        rt.push_audio(loud)  # a new utterance needs a reset first
    rt.reset_stream()
    rt.push_audio(loud)
    with pytest.raises(ValueError, match="not the next tick"):
        rt.pull_frame(5)


def test_compose_follows_the_buffer_and_its_end(avatar):
    rt = _core.Runtime(Solvane2Fixture(avatar))
    pcm = _speech(6 * SPT + 200, seed=3)
    buf = _f32(pcm)
    # Growing buffer, as the producer hands it in: ticks come as their audio does.
    t, f = rt.tick_compose_to_size(buf[:2 * SPT], -1, 160, 90)
    assert t == 0 and f.shape == (90, 160, 3)
    assert rt.tick_compose_to_size(buf[:2 * SPT + 10], -1, 160, 90)[0] == 1
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(buf[:2 * SPT + 10], -1, 160, 90)
    # The end comes before the rest of the buffer (padded by the producer): it follows that audio.
    padded = np.concatenate([buf, np.zeros(3 * SPT, np.float32)])
    rt.end_utterance()
    ticks = [rt.tick_compose_to_size(padded, -1, 160, 90)[0] for _ in range(8)]
    assert ticks == list(range(2, 10))
    want = _session_frames(avatar, np.concatenate([pcm, np.zeros(3 * SPT, np.int16)]))
    assert len(want) == 10
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(padded, -1, 160, 90)
    # Another buffer is a new utterance: tick 0 again, its picture fitted onto the 160x90 canvas
    # (40x30 -> 120x90, bars of 20 on each side).
    t, f = rt.tick_compose_to_size(buf[:3 * SPT], -1, 160, 90)
    assert t == 0
    np.testing.assert_array_equal(f, frames.compose(want[0], 160, 90, swap_rb=True))
    assert f[:, :20].max() == 0 and f[:, 140:].max() == 0


def test_imx_avatar_unfolds_into_a_directory_that_goes_with_the_fixture(tmp_path):
    path = make_solvane2(tmp_path, "imx")
    fx = Solvane2Fixture(path)
    tmp = fx.directory
    assert os.path.isfile(os.path.join(tmp, "face.npy")) and tmp != os.path.dirname(path)
    rt = _core.Runtime(fx)
    rt.push_audio(np.zeros(SPT, np.float32))
    assert rt.pull_frame()[1].shape == (48, 64, 3)
    rt.close()
    del fx, rt
    gc.collect()
    assert not os.path.exists(tmp)


def test_each_runtime_has_its_own_session(avatar):
    fx = Solvane2Fixture(avatar)
    a, b = _core.Runtime(fx), _core.Runtime(fx)
    a.push_audio(np.zeros(3 * SPT, np.float32))
    assert (a.ticks_available(), b.ticks_available()) == (3, 0)
    a.close()
    a.close()
    with pytest.raises(RuntimeError, match="closed"):
        a.push_audio(np.zeros(4, np.float32))
    b.push_audio(np.zeros(SPT, np.float32))
    assert b.ticks_available() == 1


def test_a_borrowed_file_that_goes_stops_the_frames(tmp_path):
    borrowed = tmp_path / "borrowed.bin"
    borrowed.write_bytes(b"x")
    avatar = make_solvane2(tmp_path, "dir", manifest={"borrow": str(borrowed)})
    rt = _core.Runtime(Solvane2Fixture(avatar))
    rt.push_audio(np.zeros(2 * SPT, np.float32))
    rt.pull_frame()
    borrowed.unlink()
    with pytest.raises(BorrowUnavailable) as e:
        rt.pull_frame()
    assert e.value.kind == "install"


def test_calls_answer_at_once_while_a_push_renders(tmp_path):
    avatar = make_solvane2(tmp_path, "dir", width=640, height=480)
    rt = _core.Runtime(Solvane2Fixture(avatar))
    long = speech_like(16000 * 60)  # 1500 frames of 640x480: the push renders for a while
    pusher = threading.Thread(target=rt.push_audio, args=(long,))
    pusher.start()
    slowest, seen, calls = 0.0, set(), 0
    while pusher.is_alive():
        t0 = time.perf_counter()
        n = rt.ticks_available()
        rt.get_source_frame(-1)
        rt.samples_for_chunk(1)
        slowest = max(slowest, time.perf_counter() - t0)
        seen.add(n)
        calls += 1
        time.sleep(0.001)
    pusher.join()
    assert calls > 5 and len(seen) > 2  # the count grew while the push was still rendering
    assert slowest < 0.05
    assert rt.ticks_available() == 1500


def test_loader_loads_solvane2_and_keeps_the_old_model_on_failure(tmp_path, avatar):
    class Session(_loader.NativeFixtureLoaderMixin):
        pass

    s = Session()
    s._load_fixture_blocking(avatar)
    assert isinstance(s._fixture, Solvane2Fixture) and isinstance(s._runtime, Solvane2Runtime)
    old = s._runtime
    os.makedirs(tmp_path / "b")
    broken = make_solvane2(tmp_path / "b", "dir", manifest={"format": 99})
    with pytest.raises(_session.AvatarOutdated):
        s._load_fixture_blocking(broken)
    assert s._runtime is old


@pytest.mark.parametrize("call", ["reset_stream", "close"])
def test_reset_and_close_wait_for_a_push_that_renders(tmp_path, call):
    avatar = make_solvane2(tmp_path, "dir", width=640, height=480)
    rt = _core.Runtime(Solvane2Fixture(avatar))
    pusher = threading.Thread(target=rt.push_audio, args=(speech_like(16000 * 20),))
    pusher.start()
    while rt.ticks_available() == 0:
        time.sleep(0.001)
    getattr(rt, call)()
    assert not pusher.is_alive()  # the render in progress finished first
    pusher.join()
    if call == "close":
        with pytest.raises(RuntimeError, match="closed"):
            rt.ticks_available()
    else:
        assert rt.ticks_available() == 0  # nothing of the old utterance is left
        rt.push_audio(np.zeros(SPT, np.float32))
        assert rt.pull_frame()[0] == 0


def test_compose_ends_a_short_utterance_but_not_the_next_one(avatar):
    rt = _core.Runtime(Solvane2Fixture(avatar))

    def ticks(buf):
        out = []
        while True:
            try:
                out.append(rt.tick_compose_to_size(buf, -1, 40, 30)[0])
            except ValueError as e:
                assert "cursor past end" in str(e)
                return out

    # Too short to be composed before its end: the end comes first, then the padded buffer.
    short = np.concatenate([_f32(_speech(SPT + 100)), np.zeros(3 * SPT, np.float32)])
    rt.end_utterance()
    assert ticks(short) == [0, 1, 2, 3, 4]  # the partial tick too: the end followed the audio
    # An end whose utterance never comes back (a stop in its tail) does not end the next one.
    other = _f32(_speech(3 * SPT, seed=5))
    assert ticks(other[:2 * SPT]) == [0, 1]
    rt.end_utterance()
    assert ticks(_f32(_speech(2 * SPT + 50, seed=6))) == [0, 1]  # the partial tick still waits
