"""The solvane-1 fixture runtime, its loader and thread sizing."""

import numpy as np
import pytest

from tools.avatars import make_solvane2, write_fixture
from velmoria import _core, _loader, _threads
from velmoria._exceptions import ModelLoadError

SPT = 640


@pytest.fixture
def fixture(tmp_path):
    _loader.NativeFixtureLoaderMixin._register_default_audio_encoder()
    return _core.Fixture(write_fixture(tmp_path / "a.slv", spt=SPT), intra_op_threads=2)


def _tone(n, amp):
    return (np.sin(np.arange(n) / 3.0) * amp).astype(np.float32)


def test_fixture_geometry(fixture):
    assert (fixture.frame_width, fixture.frame_height) == (64, 48)
    assert (fixture.audio_sample_rate, fixture.audio_samples_per_tick) == (16000, SPT)
    assert _core.ENGINE_ONLY is False


def test_ticks_follow_pushed_audio(fixture):
    rt = _core.Runtime(fixture)
    assert rt.ticks_available() == 0
    with pytest.raises(ValueError, match="cursor past end"):
        rt.pull_frame(-1)
    rt.push_audio(_tone(SPT + 100, 0.0))
    assert rt.ticks_available() == 1
    t, frame = rt.pull_frame(-1)
    assert t == 0 and frame.shape == (48, 64, 3) and frame.dtype == np.uint8
    assert frame[0, 0, 0] == 1  # silence: the closed mouth shape
    assert rt.ticks_available() == 0
    with pytest.raises(ValueError, match="cursor past end"):
        rt.pull_frame()
    rt.push_audio(_tone(SPT - 100, 0.2))  # completes tick 1 with moderate audio
    t, frame = rt.pull_frame()
    assert t == 1 and frame[0, 0, 0] == 3  # half open: a middle shape
    rt.push_audio(_tone(10, 0.9))
    assert rt.ticks_available() == 0
    rt.end_utterance()  # the partial tick is padded and becomes ready
    assert rt.ticks_available() == 1
    assert rt.pull_frame()[0] == 2
    rt.push_audio(_tone(SPT, 0.9))
    assert rt.pull_frame()[1][0, 0, 0] == 4  # loud: the widest shape


def test_reset_stream_and_nan_audio(fixture):
    rt = _core.Runtime(fixture)
    rt.push_audio(np.full(3 * SPT, np.nan, np.float32))
    assert rt.pull_frame()[1][0, 0, 0] == 1  # NaN is silence
    rt.reset_stream()
    assert rt.ticks_available() == 0
    rt.push_audio(_tone(SPT, 0.9))
    assert rt.pull_frame()[0] == 0  # a new utterance counts from tick 0
    with pytest.raises(ValueError):
        rt.push_audio(np.zeros((2, 2), np.float32))


def test_compose_to_size_follows_each_utterance(fixture):
    rt = _core.Runtime(fixture)
    first = np.concatenate([np.zeros(SPT, np.float32), _tone(SPT + 5, 0.9)])
    t0, f0 = rt.tick_compose_to_size(first[:SPT + 5], -1, 32, 20)
    # The 64x48 picture fits the 32x20 canvas as 27x20, centred, with black bars left and right.
    assert t0 == 0 and f0.shape == (20, 32, 3) and f0[10, 16, 0] == 1
    assert f0[:, :2].max() == 0 and f0[:, 29:].max() == 0 and f0[:, 2:29, 1].min() > 0
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(first[:SPT + 5], -1, 32, 20)
    t1, f1 = rt.tick_compose_to_size(first, -1, 32, 20)  # the buffer grew: next tick
    assert t1 == 1 and f1[10, 16, 0] == 4
    # Nobody resets the stream between utterances in this mode: a buffer that is not the
    # continuation of the last one, even a longer one, starts again at tick 0.
    second = np.concatenate([_tone(SPT, 0.9), np.zeros(3 * SPT, np.float32)])
    assert rt.tick_compose_to_size(second, -1, 32, 20)[0] == 0
    assert rt.tick_compose_to_size(second, -1, 32, 20)[0] == 1
    third = np.concatenate([second[:SPT], _tone(3 * SPT, 0.5)])  # same first tick only
    assert rt.tick_compose_to_size(third, -1, 32, 20)[0] == 0
    assert rt.tick_compose_to_size(third, 2, 32, 20)[0] == 2

def test_source_frames_and_chunk_samples(fixture):
    rt = _core.Runtime(fixture)
    rest = rt.get_source_frame(-1)
    assert rest[0, 0, 0] == 0 and rest.flags.writeable
    rest[...] = 9  # a copy: the fixture is untouched
    assert rt.get_source_frame(-1)[0, 0, 0] == 0
    assert rt.get_source_frame(0)[0, 0, 0] == 0
    with pytest.raises(IndexError):
        rt.get_source_frame(99)
    assert rt.samples_for_chunk(1) == 2 * SPT
    rt.close()
    with pytest.raises(RuntimeError, match="closed"):
        rt.push_audio(np.zeros(4, np.float32))


@pytest.mark.parametrize(
    "kw, fragment",
    [
        ({"extra": b"x"}, "stray bytes"),
        ({"cut": 1}, "truncated"),
        ({"version": 2}, "format 2"),
        ({"spt": 0}, "audio geometry"),
        ({"width": 0}, "bad fixture head"),
    ],
)
def test_damaged_fixture_files(tmp_path, kw, fragment):
    with pytest.raises(ValueError, match=fragment):
        _core.Fixture(write_fixture(tmp_path / "a.slv", **kw))


def test_fixture_refuses_other_files_and_arguments(tmp_path):
    p = tmp_path / "x.bin"
    p.write_bytes(b"IMX\x00" + bytes(40))
    with pytest.raises(ValueError, match="not a solvane-1 fixture"):
        _core.Fixture(str(p))
    with pytest.raises(IsADirectoryError):
        _core.Fixture(str(tmp_path))
    with pytest.raises(ValueError, match="execution provider"):
        _core.Fixture(write_fixture(tmp_path / "a.slv"), preferred_ep="gpu")


def test_runtime_needs_an_audio_encoder(tmp_path, monkeypatch):
    monkeypatch.setattr(_core, "_encoder", None)
    fx = _core.Fixture(write_fixture(tmp_path / "a.slv"))
    with pytest.raises(RuntimeError, match="no audio encoder"):
        _core.Runtime(fx)
    _loader.NativeFixtureLoaderMixin._register_default_audio_encoder()
    assert _core.audio_encoder() is _core.rms_encoder
    _core.Runtime(fx)


def test_loader_sets_fixture_and_runtime(tmp_path, monkeypatch):
    monkeypatch.setattr(_core, "_encoder", None)

    class Session(_loader.NativeFixtureLoaderMixin):
        _num_threads = 0

    s = Session()
    s._load_fixture_blocking(write_fixture(tmp_path / "a.slv", spt=800))
    assert s._fixture.audio_samples_per_tick == 800
    assert s._fixture.intra_op_threads == _threads.default_threads(_threads.SOLVANE1)
    assert isinstance(s._runtime, _core.Runtime)
    with pytest.raises(FileNotFoundError):
        s._load_fixture_blocking(str(tmp_path / "missing.slv"))
    with pytest.raises(ModelLoadError, match="solvane2-unified"):
        s._load_fixture_blocking(make_solvane2(tmp_path, "dir", engine="solvane2-unified"))
    assert s._fixture.audio_samples_per_tick == 800  # the loaded model stays


def test_default_threads(monkeypatch):
    monkeypatch.setattr(_threads, "_usable_cpus", lambda: 64)
    assert _threads.default_threads(_threads.SOLVANE1) == 4
    monkeypatch.setattr(_threads, "_usable_cpus", lambda: 1)
    assert _threads.default_threads(_threads.SOLVANE1) == 1
    with pytest.raises(ValueError):
        _threads.default_threads("other")


def test_composed_pictures_are_kept_but_handed_out_as_new_arrays(fixture, monkeypatch):
    rt = _core.Runtime(fixture)
    quiet = np.zeros(4 * SPT, np.float32)
    _, a = rt.tick_compose_to_size(quiet, -1, 320, 180)
    a[...] = 7  # the caller's own array: the kept canvas is untouched
    _, b = rt.tick_compose_to_size(quiet, -1, 320, 180)
    assert b[90, 160, 0] == 1 and b[0, 0, 0] == 0 and not np.shares_memory(a, b)
    monkeypatch.setattr(_core, "_COMPOSED_BYTES", 30000)  # room for two 64x64 canvases
    fixture._composed.clear()
    for index in (1, 2, 1, 3):  # the least recently used one goes first
        fixture.composed(index, 64, 64)
    assert list(fixture._composed) == [(1, 64, 64), (3, 64, 64)]


@pytest.mark.parametrize("size, budget, kept", [
    ((320, 180), None, 5),   # every picture, composed while the model loads
    ((320, 180), 3 * 320 * 180 * 3, 3),  # as many as the kept canvases' budget holds
    (None, None, 0),         # frames at the model's own size: nothing to compose
    ((0, 180), None, 0),     # a size no picture can have is left to the compose path
])
def test_loader_composes_at_the_output_size_ahead(tmp_path, monkeypatch, size, budget, kept):
    from velmoria._runtimes import frames

    if budget is not None:
        monkeypatch.setattr(_core, "_COMPOSED_BYTES", budget)

    class Session(_loader.NativeFixtureLoaderMixin):
        _output_size = size

    s = Session()
    s._load_fixture_blocking(write_fixture(tmp_path / "a.slv", spt=SPT))
    fx = s._fixture
    assert list(fx._composed) == [(i, 320, 180) for i in range(kept)]
    for (i, w, h), canvas in fx._composed.items():
        np.testing.assert_array_equal(canvas, frames.compose(fx.frames[i], w, h))
    if size is not None and kept:
        _, pic = s._runtime.tick_compose_to_size(np.zeros(SPT, np.float32), -1, *size)
        np.testing.assert_array_equal(pic, fx._composed[(1, 320, 180)])


def test_calls_answer_at_once_while_a_pull_renders(fixture, monkeypatch):
    import threading
    import time

    entered, release = threading.Event(), threading.Event()

    def slow(samples):  # an encoder that holds the pull until released
        entered.set()
        release.wait(5)
        return 0.0

    rt = _core.Runtime(fixture)
    monkeypatch.setattr(rt, "_enc", slow)
    rt.push_audio(np.zeros(2 * SPT, np.float32))
    got = []
    puller = threading.Thread(target=lambda: got.append(rt.pull_frame()))
    puller.start()
    assert entered.wait(5)
    t0 = time.perf_counter()
    assert rt.ticks_available() == 1 and rt.samples_for_chunk(1) == 2 * SPT
    assert rt.get_source_frame(-1).shape == (48, 64, 3)
    assert time.perf_counter() - t0 < 0.5 and puller.is_alive()
    rt.reset_stream()  # the pull in progress keeps its tick; the stream starts again
    release.set()
    puller.join(5)
    assert got[0][0] == 0 and rt.ticks_available() == 0
