"""The video-file writer `_write` and the `python -m velmoria render` command line."""

import os
import subprocess
import sys

import numpy as np
import pytest

import velmoria._video as video
from tests.cli_fakes import FakeAvatar, probe, write_wav
from velmoria.__main__ import _write, main
from velmoria._errors import Failed


@pytest.mark.parametrize("shape, with_audio", [((48, 64, 3), True), ((25, 33, 3), False)])
def test_write_produces_an_h264_mp4(tmp_path, shape, with_audio):
    wav = write_wav(tmp_path / "speech.wav", 1.5)
    audio = str(wav) if with_audio else np.zeros(24000, dtype="<i2").tobytes()
    av = FakeAvatar(30, shape=shape)
    out = tmp_path / "out.mp4"
    assert _write(av, audio, out) == 30
    assert av.audio is audio
    streams, duration = probe(out)
    v = streams["video"]
    assert v["codec_name"] == "h264" and v["r_frame_rate"] == "20/1"
    assert int(v["nb_read_frames"]) == 30
    assert (v["height"], v["width"]) == (shape[0] + shape[0] % 2, shape[1] + shape[1] % 2)
    assert ("audio" in streams) is with_audio
    assert abs(duration - 1.5) < 0.1
    assert sorted(os.listdir(tmp_path)) == sorted(["out.mp4", "speech.wav"])


@pytest.mark.parametrize("case", ["render-fails", "ffmpeg-fails", "no-frames"])
def test_write_failure_leaves_no_partial_video(tmp_path, case):
    out = tmp_path / "out.mp4"
    out.write_bytes(b"earlier video")
    audio = np.zeros(16000, dtype="<i2").tobytes()
    av = FakeAvatar(30, fail_at=12)
    if case == "ffmpeg-fails":
        av = FakeAvatar(30)
        audio = str(tmp_path / "not-audio.wav")
        (tmp_path / "not-audio.wav").write_text("plain text")
    elif case == "no-frames":
        av = FakeAvatar(0)
    with pytest.raises(Failed) as ei:
        _write(av, audio, str(out))
    if case == "ffmpeg-fails":
        assert str(ei.value) == "could not write that video"
        assert "ffmpeg exit status" in ei.value.detail
    assert av.finished                         # the render was closed, its engine interrupted
    assert out.read_bytes() == b"earlier video"
    assert {p.name for p in tmp_path.iterdir()} <= {"out.mp4", "not-audio.wav"}


class KeepsItsError(FakeAvatar):
    """A render that fails after a few frames with an error its avatar keeps, as an engine keeps
    the error that stopped its renderer: the error's traceback holds the writer's frame."""

    def __init__(self, n, error, **kw):
        super().__init__(n, fail_at=4, **kw)
        self.error, self.kept = error, None

    def _frames(self):
        for i in range(self.n):
            if i == self.fail_at:
                self.kept = self.error
                raise self.error
            yield np.full(self.shape, i, dtype=np.uint8)


@pytest.mark.parametrize("road", ["render-fails", "interrupted", "bad-frame", "ffmpeg-fails"])
def test_every_failure_ends_ffmpeg_and_closes_its_pipes(tmp_path, monkeypatch, road):
    started = []

    class Popen(subprocess.Popen):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            started.append(self)

    monkeypatch.setattr(video.subprocess, "Popen", Popen)
    audio = bytes(32000)
    if road == "interrupted":
        av = KeepsItsError(30, KeyboardInterrupt())
    elif road == "bad-frame":
        av = FakeAvatar(30)
        av._frames = lambda: (np.zeros((8 if i == 3 else 48, 64, 3), np.uint8) for i in range(30))
    elif road == "ffmpeg-fails":
        av = FakeAvatar(30)
        audio = str(tmp_path / "not-audio.wav")
        (tmp_path / "not-audio.wav").write_text("plain text")
    else:
        av = KeepsItsError(30, Failed("the render stopped"))
    with pytest.raises(KeyboardInterrupt if road == "interrupted" else Failed):
        _write(av, audio, str(tmp_path / "out.mp4"))
    (proc,) = started
    assert proc.returncode is not None and proc.stdin.closed
    assert {p.name for p in tmp_path.iterdir()} <= {"not-audio.wav"}


def test_write_into_a_missing_folder_fails_before_rendering(tmp_path):
    av = FakeAvatar(3)
    with pytest.raises(FileNotFoundError):
        _write(av, b"\0\0" * 800, tmp_path / "nope" / "out.mp4")
    assert av.audio is None


def test_cli_usage_errors(capsys, tmp_path):
    with pytest.raises(SystemExit) as ei:
        main(["render", "avatar"])
    assert ei.value.code == 2
    assert main(["render", "ABCDEFGH12", "x.wav", "-o", "x.mp4"]) == 1
    assert "cannot fetch" in capsys.readouterr().err
    assert main(["render", str(tmp_path), "x.wav", "-o", str(tmp_path / "no" / "x.mp4")]) == 1
    assert "no folder at" in capsys.readouterr().err


# --------------------------------------------------------------- the real host

@pytest.fixture
def home(tmp_path, monkeypatch):
    from tools import bundles
    bundles.isolate_host_env(monkeypatch, tmp_path)
    monkeypatch.setenv("VELMORIA_CACHE_DIR", str(tmp_path / "cache"))
    return dict(os.environ)


def test_cli_renders_an_mp4(tmp_path, home):
    from tools import bundles
    avatar = bundles.make_bundle(str(tmp_path / "avatar"), form="dir")
    wav = write_wav(tmp_path / "speech.wav", 1.2)
    out = tmp_path / "out.mp4"
    r = subprocess.run([sys.executable, "-m", "velmoria", "render", avatar, str(wav),
                        "-o", str(out)], env=home, capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "wrote 24 frames" in r.stdout
    streams, duration = probe(out)
    assert int(streams["video"]["nb_read_frames"]) == 24
    assert (streams["video"]["height"], streams["video"]["width"]) == (720, 416)
    assert "audio" in streams and abs(duration - 1.2) < 0.1

    # the command line that open() suggests, without -o: the video lands beside the caller
    (tmp_path / "here").mkdir()
    r = subprocess.run([sys.executable, "-m", "velmoria", "render", avatar, str(wav)],
                       env=home, capture_output=True, text=True, cwd=tmp_path / "here")
    assert r.returncode == 0, r.stderr
    assert probe(tmp_path / "here" / "speech-avatar.mp4")[0]["video"]["codec_name"] == "h264"

    r = subprocess.run([sys.executable, "-m", "velmoria", "render", str(tmp_path / "missing"),
                        str(wav), "-o", str(out)], env=home, capture_output=True, text=True)
    assert r.returncode == 1 and "no avatar at" in r.stderr
