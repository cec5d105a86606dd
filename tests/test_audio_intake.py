"""Audio intake: PCM bytes, sample arrays, audio files (through ffmpeg, or PyAV without it) and the
iterables that an offline render accepts."""

import shutil
import subprocess
import sys

import numpy as np
import pytest

import velmoria._open as op
from tests.cli_fakes import save_wav
from velmoria._errors import Failed

AUDIO_TYPES = (
    "audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
    "or an iterable of those; got "
)
ARRAY_TYPES = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "


def _samples(n=4000):
    t = np.arange(n)
    return (np.sin(t / 7.0) * 12000).astype("<i2")


def _wav(path, samples, rate=16000, channels=1):
    return str(save_wav(path, samples, rate, channels))


@pytest.fixture(params=["ffmpeg", "pyav"])
def decoder(request, monkeypatch, tmp_path):
    """Decode through the ffmpeg program, or through PyAV with the program hidden from PATH."""
    if request.param == "ffmpeg":
        if shutil.which("ffmpeg") is None:
            pytest.skip("ffmpeg is not installed")
    else:
        pytest.importorskip("av")
        empty = tmp_path / "no-programs"
        empty.mkdir()
        monkeypatch.setenv("PATH", str(empty))
    return request.param


# --------------------------------------------------------------------------- bytes and arrays


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview])
def test_bytes_like_copied_unchecked(make):
    raw = b"\x01\x02\x03"  # odd length: unchanged
    out = op._pcm(make(raw))
    assert type(out) is bytes and out == raw


@pytest.mark.parametrize(
    "values, dtype, expect",
    [
        ([-2.0, -1.0, 0.0, 1.0, 2.0], np.float64, [-32767, -32767, 0, 32767, 32767]),
        ([0.5, -0.5], np.float32, [16383, -16383]),  # truncated toward zero
        ([np.nan, np.inf, -np.inf], np.float64, [0, 32767, -32767]),
        ([-32768, 5, 32767], np.int16, [-32768, 5, 32767]),
    ],
)
def test_arrays(values, dtype, expect):
    out = op._pcm(np.array(values, dtype))
    assert np.frombuffer(out, "<i2").tolist() == expect


@pytest.mark.parametrize("shape", [(6,), (1, 6), (6, 1), (1, 1, 6), (6, 1, 1), (1, 1), (0,), (1, 2)])
def test_arrays_with_one_long_axis_are_mono(shape):
    a = np.arange(int(np.prod(shape)), dtype=np.int16).reshape(shape)
    assert np.frombuffer(op._pcm(a), "<i2").tolist() == list(range(a.size))
    f = (a / 100.0).astype(np.float32)
    assert op._pcm(f) == op._pcm(f.ravel())
    back = np.arange(a.size, dtype=np.int16)[::-1]  # C order whatever the strides
    assert op._pcm(back.reshape(shape)) == back.copy().tobytes()


def test_channels_are_mixed_to_mono_as_a_stereo_file_is(tmp_path):
    pairs = [[1, 2], [-1, -2], [3, 4], [32767, 32767], [-32768, -32768], [1, 0], [0, 1], [-1, 0],
             [5, 6], [100, -33], [-3, 0]]
    a = np.array(pairs * 10, np.int16)
    got = op._pcm(a)
    assert np.frombuffer(got, "<i2")[:11].tolist() == [2, -1, 4, 32767, -32768, 1, 1, 0, 6, 34, -1]
    if shutil.which("ffmpeg") is not None:  # the same samples as ffmpeg's mix of that file
        assert op._pcm(_wav(tmp_path / "stereo.wav", a.ravel(), channels=2)) == got
    # Columns that are views of a wider array, and floats, mixed in their own precision.
    wide = np.array([[10, 20, 99], [30, 50, 99], [-7, -8, 99], [1, 1, 99]], np.int16)
    assert np.frombuffer(op._pcm(wide[:, :2]), "<i2").tolist() == [15, 40, -7, 1]
    f = np.array([[0.5, 0.25], [1.0, 1.0], [-1.0, -0.5], [2.0, 2.0]], np.float32)
    assert np.frombuffer(op._pcm(f), "<i2").tolist() == [12287, 32767, -24575, 32767]
    eight = np.tile(np.arange(8, dtype=np.float64) / 8, (9, 1))  # (9, 8): 8 channels, 9 samples
    assert np.frombuffer(op._pcm(eight), "<i2").tolist() == [int(3.5 / 8 * 32767)] * 9


@pytest.mark.parametrize("shape", [(2, 2), (3, 3), (4, 9), (20, 9), (2, 3, 4), (3, 2, 2), (5, 2, 1, 3)])
@pytest.mark.parametrize("dtype", [np.int16, np.float32])
def test_other_shapes_are_refused(shape, dtype):
    with pytest.raises(ValueError) as ei:
        op._pcm(np.zeros(shape, dtype))
    assert str(ei.value).endswith(f"got shape {shape}")


def test_a_stereo_array_renders_its_own_length():
    frames = []

    class Engine:
        frames_per_second = 25

        def frames(self, chunks):
            for c in chunks:
                frames.append(len(c))
                yield from range(len(c) // 1280)

        def interrupt(self):
            pass

    av = op.Avatar(Engine(), "solvane2-light")
    assert len(list(av.render(np.zeros((16000, 2), np.int16)))) == 25  # one second, not two
    with pytest.raises(ValueError, match=r"got shape \(4, 4\)$"):
        next(av.render(np.zeros((4, 4), np.float32)))  # refused whole, at the first request


@pytest.mark.parametrize("dtype, name", [(">i2", ">i2"), (np.float16, "float16"), (np.int32, "int32"), (np.uint8, "uint8")])
def test_refused_array_types(dtype, name):
    with pytest.raises(TypeError) as ei:
        op._pcm(np.zeros(3, dtype))
    assert str(ei.value) == ARRAY_TYPES + name


@pytest.mark.parametrize("obj, name", [(3, "int"), (1.5, "float"), ({}, "dict"), (None, "NoneType")])
def test_refused_types(obj, name):
    with pytest.raises(TypeError) as ei:
        op._pcm(obj)
    assert str(ei.value) == AUDIO_TYPES + name


# --------------------------------------------------------------------------- files


def test_no_audio_at_path(tmp_path, monkeypatch):
    def no_child(*a, **k):
        raise AssertionError("a child process was started")

    monkeypatch.setattr(subprocess, "run", no_child)
    for p in (str(tmp_path / "missing.wav"), str(tmp_path)):
        with pytest.raises(FileNotFoundError) as ei:
            op._pcm(p)
        assert str(ei.value) == "no audio at " + p


def test_file_decodes(decoder, tmp_path):
    s = _samples()
    path = _wav(tmp_path / "a.wav", s)
    assert op._pcm(path) == s.tobytes()
    import pathlib

    assert op._pcm(pathlib.Path(path)) == s.tobytes()


def test_file_is_resampled_to_16k_mono(decoder, tmp_path):
    stereo = np.repeat(_samples(44100), 2)  # one second, both channels alike
    out = op._pcm(_wav(tmp_path / "b.wav", stereo, rate=44100, channels=2))
    assert abs(len(out) // 2 - 16000) <= 64


@pytest.mark.parametrize("name", ["pipe:0", "concat:x.wav", "-y.wav"])
def test_file_names_are_only_names(decoder, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    s = _samples(1600)
    _wav(tmp_path / name, s)
    assert op._pcm(name) == s.tobytes()


def test_not_audio(decoder, tmp_path):
    p = tmp_path / "notes.wav"
    p.write_bytes(b"this is not audio at all " * 200)
    with pytest.raises(Failed) as ei:
        op._pcm(str(p))
    err = ei.value
    assert str(err) == "could not read that audio"
    if decoder == "ffmpeg":
        assert isinstance(err.detail, str) and 0 < len(err.detail) <= 300
    else:
        assert isinstance(err.detail, Exception)
        assert err.__cause__ is None and err.__suppress_context__


def test_empty_audio_file(decoder, tmp_path):
    path = _wav(tmp_path / "empty.wav", np.zeros(0, np.int16))
    if decoder == "ffmpeg":
        assert op._pcm(path) == b""
    else:
        with pytest.raises(Failed) as ei:
            op._pcm(path)
        assert str(ei.value.detail) == "no audio in that file"


def test_ffmpeg_error_text_is_cut(tmp_path, monkeypatch):
    class Done:
        returncode = 1
        stdout = b""
        stderr = b"\xff" + b"e" * 1000

    seen = {}

    def run(argv, **kw):
        seen.update(argv=argv, **kw)
        return Done()

    monkeypatch.setattr(subprocess, "run", run)
    p = tmp_path / "a.wav"
    p.write_bytes(b"x")
    with pytest.raises(Failed) as ei:
        op._pcm(str(p))
    assert ei.value.detail == "\ufffd" + "e" * 299
    assert seen["argv"] == [
        "ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + str(p),
        "-ar", "16000", "-ac", "1", "-f", "s16le", "-",
    ]
    assert seen["stdin"] is subprocess.DEVNULL


def test_binding_missing(tmp_path, monkeypatch):
    empty = tmp_path / "bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    monkeypatch.setitem(sys.modules, "av", None)
    path = _wav(tmp_path / "a.wav", _samples(100))
    with pytest.raises(Failed) as ei:
        op._pcm(path)
    err = ei.value
    assert str(err) == "could not read that audio" and isinstance(err.detail, ImportError)
    assert err.__cause__ is None and err.__suppress_context__


# --------------------------------------------------------------------------- whole clips and pieces


def test_render_takes_each_input_kind(decoder, tmp_path):
    s = _samples(3200)
    path = _wav(tmp_path / "a.wav", s)
    raw = s.tobytes()
    floats = s.astype(np.float64) / 32767.0

    got = []

    class Engine:
        def frames(self, chunks):
            got.append([bytes(c) for c in chunks])
            yield "frame"

        def interrupt(self):
            pass

        def close(self):
            pass

    av = op.Avatar(Engine(), "solvane1")
    for audio in (path, raw, bytearray(raw), s, floats):
        assert list(av.render(audio)) == ["frame"]
    assert all(g == [raw] for g in got)
    got.clear()
    list(av.render(iter([path, raw[:10], s[:3], b""])))
    assert got == [[raw, raw[:10], s[:3].tobytes(), b""]]
