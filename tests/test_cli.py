"""The video-file writer `_write` and the `python -m velmoria render` command line."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import velmoria._open as op
import velmoria._video as video
from tests.cli_fakes import FakeAvatar, probe, write_wav
from tests.host_fakes import LIMIT_S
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


# --------------------------------------------------------------- outputs the command line refuses

@pytest.fixture
def inputs(tmp_path, cache, monkeypatch):
    """A solvane-1 avatar file, a directory avatar and a WAV, in ``tmp_path``; `velmoria.open`
    records the avatars it opens."""
    import velmoria._open as op
    from tools import avatars

    monkeypatch.chdir(tmp_path)
    opened = []
    real_open = op.open
    monkeypatch.setattr(op, "open", lambda src: opened.append(src) or real_open(src))
    (tmp_path / "dir-avatar").mkdir()
    return dict(file=avatars.write_fixture(tmp_path / "face.bin"),
                dir=avatars.make_solvane2(tmp_path / "dir-avatar"),
                imx=avatars.make_solvane2(tmp_path, form="imx"),
                wav=str(write_wav(tmp_path / "speech.wav", 0.5)), opened=opened)


def _link(tmp_path, target, name="link.mp4"):
    os.symlink(target, tmp_path / name)
    return name


@pytest.mark.parametrize("avatar, output, says", [
    ("file", lambda t, i: i["wav"], "is the audio input"),
    ("file", lambda t, i: "speech.wav", "is the audio input"),
    ("file", lambda t, i: _link(t, i["wav"]), "is the audio input"),
    ("file", lambda t, i: i["file"], "is the avatar"),
    ("file", lambda t, i: os.link(i["file"], t / "hard.mp4") or "hard.mp4", "is the avatar"),
    ("dir", lambda t, i: os.path.join(i["dir"], "out.mp4"), "lies inside the avatar folder"),
    ("dir", lambda t, i: os.path.join(i["dir"], "manifest.json"), "lies inside the avatar folder"),
    ("dir", lambda t, i: os.path.join(_link(t, i["dir"], "via"), "out.mp4"), "lies inside the avatar folder"),
    ("file", lambda t, i: str(t), "is a folder, not a video file"),
    ("file", lambda t, i: _link(t, str(t / "dir-avatar"), "folder.mp4"), "is a folder, not a video file"),
    ("dir", lambda t, i: i["dir"], "is a folder, not a video file"),
], ids=["audio", "audio-relative", "link-to-audio", "avatar-file", "hard-link-to-avatar", "in-avatar-folder",
        "avatar-member", "in-avatar-folder-by-link", "a-folder", "link-to-a-folder", "the-avatar-folder"])
def test_outputs_on_the_inputs_are_refused_before_rendering(tmp_path, inputs, capsys, avatar, output, says):
    out = output(tmp_path, inputs)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert main(["render", inputs[avatar], inputs["wav"], "-o", out]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"velmoria: the output {out} {says}") and err.count("\n") == 1
    assert inputs["opened"] == []  # nothing was opened, let alone rendered
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_other_existing_files_are_replaced(tmp_path, inputs, capsys):
    (tmp_path / "old.mp4").write_bytes(b"an earlier video")
    assert main(["render", inputs["file"], inputs["wav"], "-o", "old.mp4"]) == 0
    assert "wrote 12 frames" in capsys.readouterr().out
    assert int(probe(tmp_path / "old.mp4")[0]["video"]["nb_read_frames"]) == 12
    assert inputs["opened"] == [inputs["file"]]


# --------------------------------------------------------------- outputs render(out_mp4=...) refuses

def _files(root):
    return {p: p.read_bytes() for p in root.rglob("*") if p.is_file()}


@pytest.mark.parametrize("avatar, output, error, says", [
    ("imx", lambda t, i: i["wav"], ValueError, "the output {out} is the audio input"),
    ("imx", lambda t, i: _link(t, i["wav"]), ValueError, "the output {out} is the audio input"),
    ("imx", lambda t, i: i["imx"], ValueError, "the output {out} is the avatar"),
    ("imx", lambda t, i: _link(t, i["imx"]), ValueError, "the output {out} is the avatar"),
    ("dir", lambda t, i: os.path.join(i["dir"], "manifest.json"), ValueError,
     "the output {out} lies inside the avatar folder"),
    ("dir", lambda t, i: os.path.join(_link(t, i["dir"], "via"), "new.mp4"), ValueError,
     "the output {out} lies inside the avatar folder"),
    ("imx", lambda t, i: "dir-avatar", IsADirectoryError, "the output {out} is a folder, not a video file"),
], ids=["audio", "link-to-audio", "avatar-file", "link-to-avatar-file", "avatar-member",
        "in-avatar-folder-by-link", "a-folder"])
def test_render_refuses_outputs_on_its_inputs(tmp_path, inputs, monkeypatch, avatar, output, error, says):
    rendered = []
    real = op.Avatar._render_frames
    monkeypatch.setattr(op.Avatar, "_render_frames", lambda av, a: rendered.append(a) or real(av, a))
    out = output(tmp_path, inputs)
    with op.open(inputs[avatar]) as av:
        before = _files(tmp_path)  # the avatar file's unfolded copy included
        with pytest.raises(error) as ei:
            av.render(inputs["wav"], out_mp4=out)
    e = ei.value
    assert (e.strerror if isinstance(e, OSError) else str(e)).startswith(says.format(out=out))
    if isinstance(e, OSError):
        assert e.filename == out
    assert rendered == []
    assert _files(tmp_path) == before  # nothing written, not even a temporary file
    op.open(inputs[avatar]).close()


def test_render_keeps_its_avatar_after_a_change_of_folder(tmp_path, inputs, monkeypatch):
    with op.open("avatar.imx") as av:  # opened by a path relative to the current folder
        monkeypatch.chdir(tmp_path / "dir-avatar")
        with pytest.raises(ValueError, match="is the avatar$"):
            av.render(inputs["wav"], out_mp4=inputs["imx"])
    op.open(inputs["imx"]).close()


@pytest.mark.parametrize("folder, error", [("nope", FileNotFoundError), ("speech.wav", NotADirectoryError)],
                         ids=["missing", "a-file"])
def test_no_folder_to_write_the_video_into(inputs, capsys, folder, error):
    out = os.path.join(folder, "out.mp4")
    says = f"no folder at {os.path.abspath(folder)} to write the video into"
    assert main(["render", inputs["file"], inputs["wav"], "-o", out]) == 1
    assert capsys.readouterr().err == f"velmoria: {says}\n"
    assert inputs["opened"] == []
    with op.open(inputs["file"]) as av, pytest.raises(error) as ei:
        av.render(inputs["wav"], out_mp4=out)
    assert (ei.value.strerror, ei.value.filename) == (says, out)


def test_render_replaces_an_unrelated_file(tmp_path, inputs):
    (tmp_path / "old.mp4").write_bytes(b"an earlier video")
    with op.open(inputs["imx"]) as av:
        n = av.render(inputs["wav"], out_mp4="old.mp4")
    streams, _ = probe(tmp_path / "old.mp4")
    assert n > 0 and int(streams["video"]["nb_read_frames"]) == n and "audio" in streams
    assert not list(tmp_path.glob("*.part"))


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


# --------------------------------------------------------------- stopped by a signal

def _children(pid):
    """{pid: command line} of the processes whose parent is ``pid``."""
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if int(stat[stat.rindex(b")") + 2:].split()[1]) == pid:
            kids[int(name)] = cmd
    return kids


def _alive(pid, cmd):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace") == cmd
    except OSError:
        return False


@pytest.mark.parametrize("sig, to_group, status, says", [
    (signal.SIGTERM, False, 143, "velmoria: stopped by SIGTERM\n"),
    (signal.SIGINT, False, 130, "velmoria: stopped by Ctrl-C\n"),
    (signal.SIGINT, True, 130, "velmoria: stopped by Ctrl-C\n"),  # Ctrl-C at a terminal: every process
], ids=["SIGTERM", "SIGINT", "Ctrl-C"])
def test_a_stopped_render_leaves_nothing_behind(tmp_path, m2_bundle, monkeypatch, sig, to_group, status, says):
    monkeypatch.setenv("VELMORIA_CACHE_DIR", str(tmp_path / "cache"))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / "out.mp4").write_bytes(b"an earlier video")
    wav = write_wav(tmp_path / "speech.wav", 120.0)  # minutes of rendering: stopped long before the end
    p = subprocess.Popen([sys.executable, "-m", "velmoria", "render", m2_bundle, str(wav), "-o",
                          str(out_dir / "out.mp4")], env=dict(os.environ), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    kids = {}
    try:
        deadline = time.monotonic() + LIMIT_S
        while not any("rawvideo" in cmd for cmd in kids.values()):
            assert p.poll() is None and time.monotonic() < deadline, "the render did not get going"
            time.sleep(0.05)
            kids = _children(p.pid)
        assert any("reelhost" in cmd for cmd in kids.values())  # the renderer host, and ffmpeg
        time.sleep(0.5)  # frames on their way to ffmpeg
        if to_group:
            os.killpg(p.pid, sig)
        else:
            p.send_signal(sig)
        out, err = p.communicate(timeout=LIMIT_S)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        for pid, cmd in kids.items():  # nothing of the render may outlive the command
            if _alive(pid, cmd):
                os.kill(pid, signal.SIGKILL)
                pytest.fail(f"{cmd[:60]} outlived the command")
    assert (p.returncode, err.decode(), out) == (status, says, b"")
    assert os.listdir(out_dir) == ["out.mp4"]  # no partial video left
    assert (out_dir / "out.mp4").read_bytes() == b"an earlier video"
