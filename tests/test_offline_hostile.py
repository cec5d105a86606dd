"""The offline path against hostile files and busy caches: `open()` of what is no avatar file,
the video writer's rate, permissions and errors, and an open that meets another process's sweep."""

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import velmoria
import velmoria._open as op
from tests.cli_fakes import FakeAvatar, probe, write_wav
from tests.host_fakes import LIMIT_S, bounded_env, run_bounded
from tools import avatars
from velmoria._errors import Failed, InvalidAvatar
from velmoria._video import _write

# ---------------------------------------------------------------------------
# open() of a path that is neither a directory nor a regular file

OPEN_CHILD = textwrap.dedent(
    r"""
    import sys
    import velmoria

    try:
        velmoria.open(sys.argv[1])
    except Exception as e:
        print(type(e).__name__, "|", e, "|", getattr(e, "detail", None))
    """
)


@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "link-to-dev-zero"])
def test_open_refuses_what_is_no_file_without_reading_it(tmp_path, kind):
    if kind == "fifo":
        p = str(tmp_path / "avatar.imx")
        os.mkfifo(p)  # nobody ever writes to it
    elif kind == "dev-zero":
        p = "/dev/zero"
    else:
        p = str(tmp_path / "avatar.imx")
        os.symlink("/dev/zero", p)
    status, out, err, _ = run_bounded([sys.executable, "-c", OPEN_CHILD, p], bounded_env(tmp_path))
    assert status == 0, err[-2000:]
    assert out.decode().strip() == (f"InvalidAvatar | that is not a usable avatar | {p} is neither a directory"
                                    " nor a regular file")


def test_open_refuses_a_manifest_nested_too_deep(tmp_path):
    d = tmp_path / "avatar"
    d.mkdir()
    (d / "manifest.json").write_text('{"engine": ' + "[" * 100000 + "]" * 100000 + "}")
    with pytest.raises(InvalidAvatar) as ei:
        velmoria.open(str(d))
    assert str(ei.value) == "that is not a usable avatar"
    assert "maximum recursion depth exceeded" in ei.value.detail


# ---------------------------------------------------------------------------
# The video writer


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002], ids=["022", "077", "002"])
def test_the_video_gets_the_permissions_of_any_new_file(tmp_path, mask):
    out = tmp_path / "out.mp4"
    old = os.umask(mask)
    try:
        assert _write(FakeAvatar(5), bytes(8000), str(out)) == 5
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o666 & ~mask


def test_a_fixture_video_runs_at_the_fixtures_own_rate(tmp_path):
    fixture = avatars.write_fixture(tmp_path / "face.bin", spt=800)  # 20 ticks a second
    wav = write_wav(tmp_path / "speech.wav", 4.88)
    out = tmp_path / "out.mp4"
    with velmoria.open(fixture) as av:
        assert not hasattr(av._engine, "frames_per_second")  # no short-render checks for it
        n = av.render(str(wav), out_mp4=str(out))
    assert n == 97  # whole ticks of 800 samples in 4.88 s
    streams, _ = probe(out)
    video = streams["video"]
    assert video["r_frame_rate"] == "20/1" and int(video["nb_read_frames"]) == 97


def _unwritable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("the superuser writes into any folder")
    d = tmp_path / "locked"
    d.mkdir()
    d.chmod(0o555)
    return d / "out.mp4"


@pytest.mark.parametrize("where, error", [
    (lambda tmp: (tmp / "a-file").write_bytes(b"") or tmp / "a-file" / "out.mp4", NotADirectoryError),
    (lambda tmp: tmp / "missing" / "out.mp4", FileNotFoundError),
    (_unwritable, PermissionError),
    (lambda tmp: (tmp / "out.mp4").mkdir() or tmp / "out.mp4", IsADirectoryError),
], ids=["folder-is-a-file", "no-folder", "read-only-folder", "a-folder"])
def test_a_video_that_cannot_be_created_names_the_requested_file(tmp_path, where, error):
    out = str(where(tmp_path))
    av = FakeAvatar(3)
    with pytest.raises(error) as ei:
        _write(av, bytes(1600), out)
    assert ei.value.filename == out and ".part" not in str(ei.value)
    assert av.audio is None  # refused before anything was rendered
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]


# ---------------------------------------------------------------------------
# An open that meets another process's sweep holding the entry

# Takes the exclusive lock on an entry's marker as a sweep does, keeps it a while, and either lets
# the entry be or takes it away (out of its name, then removed) before letting go.
LOCKER = textwrap.dedent(
    r"""
    import fcntl, os, shutil, sys, time

    entry, mode, hold = sys.argv[1], sys.argv[2], float(sys.argv[3])
    fd = os.open(os.path.join(entry, "manifest.json"), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("locked", flush=True)
    time.sleep(hold)
    if mode == "remove":
        gone = entry + ".tmp." + str(os.getpid())
        os.rename(entry, gone)
        shutil.rmtree(gone)
    os.close(fd)
    """
)


@pytest.fixture
def entry(cache, tmp_path):
    """An avatar file and its complete cache entry, which this process does not hold."""
    src = avatars.make_solvane2(tmp_path, form="imx")
    dest = op._materialise(src)
    os.close(op._HELD.pop(dest))
    return src, dest


def _locker(dest, mode, hold):
    p = subprocess.Popen([sys.executable, "-c", LOCKER, dest, mode, str(hold)], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "locked\n"
    return p


@pytest.mark.parametrize("mode", ["keep", "remove"])
def test_open_waits_out_a_sweeps_lock(entry, mode):
    src, dest = entry
    with open(os.path.join(dest, "mark"), "w"):  # goes with the entry if the sweep takes it
        pass
    locker = _locker(dest, mode, 1.0)
    try:
        assert op._materialise(src) == dest
        assert locker.wait(timeout=LIMIT_S) == 0  # it had let go before the open went on
    finally:
        if locker.poll() is None:
            locker.kill()
            locker.wait()
    assert dest in op._HELD and op._in_use(dest, 0.0)
    # Taken away: unfolded afresh.
    assert sorted(os.listdir(dest)) == (["face.npy", "manifest.json", "mark"] if mode == "keep"
                                        else ["face.npy", "manifest.json"])
    with open(os.path.join(dest, "manifest.json")) as f:
        assert json.load(f)["engine"] == "solvane2-light"


def test_open_fails_when_the_lock_outlasts_its_wait(entry, monkeypatch):
    src, dest = entry
    monkeypatch.setattr(op, "_HOLD_WAIT_S", 0.5)
    locker = _locker(dest, "keep", LIMIT_S)
    try:
        with pytest.raises(Failed) as ei:
            op._materialise(src)
    finally:
        locker.kill()
        locker.wait()
    assert str(ei.value) == "could not prepare that avatar"
    assert ei.value.detail == f"its cache entry {dest} stayed locked by another process for 0.5 s"
    assert dest not in op._HELD
