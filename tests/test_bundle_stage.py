"""Staging of container members as temporary model files, and their deletion."""

import os
import stat
import subprocess
import sys
import tempfile

import pytest

from tools.bundles import isolate_host_env, pack_bundle
from velmoria._mirovex2._host import bundle as hb


@pytest.fixture
def env(tmp_path, monkeypatch):
    isolate_host_env(monkeypatch, tmp_path)
    logs = []
    monkeypatch.setattr(hb, "_elog", lambda *a: logs.append(" ".join(map(str, a))))
    yield logs
    hb._drop_staged()


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_container_member_staged_owner_only_then_released(tmp_path, env, form):
    b = pack_bundle(tmp_path, {"identity.tflite": b"MODEL"}, form)
    nm, data = hb._member_bytes(b, ["identity.tflite"])
    p = hb._stage_tflite(b, "sub/" + nm, data)
    assert os.path.dirname(p) == str(tmp_path / "stage")
    assert os.path.basename(p).endswith("_identity.tflite")
    assert open(p, "rb").read() == b"MODEL"
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600
    assert hb._STAGED == [p]
    hb._release_staged([p, p])  # second occurrence is skipped
    assert not os.path.exists(p) and hb._STAGED == []
    assert env == []


def test_directory_member_used_in_place(tmp_path, env):
    b = pack_bundle(tmp_path, {"combined_litert.tflite": b"M"}, "dir")
    p = hb._stage_tflite(b, "combined_litert.tflite", b"ignored")
    assert p == os.path.join(b, "combined_litert.tflite")
    assert hb._STAGED == []
    hb._release_staged([p])
    assert open(p, "rb").read() == b"M"
    # a directory without that file stages the bytes
    q = hb._stage_tflite(b, "identity.tflite", b"I")
    assert hb._STAGED == [q] and open(q, "rb").read() == b"I"


@pytest.mark.parametrize("value", [None, "", "   "])
def test_stage_dir_unset_uses_default_temp_dir(tmp_path, env, monkeypatch, value):
    if value is None:
        monkeypatch.delenv("MIROVEX2_STAGE_DIR")
    else:
        monkeypatch.setenv("MIROVEX2_STAGE_DIR", value)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    assert hb._stage_dir() is None
    p = hb._stage_tflite(str(tmp_path / "x.zip"), "a.tflite", b"A")
    assert os.path.dirname(p) == str(tmp_path)
    assert env == []


def test_stage_dir_created_with_parents(tmp_path, env, monkeypatch):
    d = tmp_path / "a" / "b" / "c"
    monkeypatch.setenv("MIROVEX2_STAGE_DIR", f"  {d}  ")
    p = hb._stage_tflite(str(tmp_path / "x.imx"), "a.tflite", b"A")
    assert os.path.dirname(p) == str(d)


def test_unusable_stage_dir_logs_once_per_file(tmp_path, env, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    monkeypatch.setenv("MIROVEX2_STAGE_DIR", str(blocker / "sub"))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    p1 = hb._stage_tflite(str(tmp_path / "x.imx"), "a.tflite", b"A")
    p2 = hb._stage_tflite(str(tmp_path / "x.imx"), "b.tflite", b"B")
    assert os.path.dirname(p1) == os.path.dirname(p2) == str(tmp_path)
    assert len(env) == 2
    assert env[0].startswith(f"MIROVEX2_STAGE_DIR={str(blocker / 'sub')!r} unusable (")
    assert env[0].endswith(") — staging in the default temp dir instead")


def test_failed_write_leaves_no_file(tmp_path, env, monkeypatch):
    class Boom:
        def __init__(self, f):
            self.f = f

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.f.close()

        def write(self, data):
            self.f.write(data[:3])
            self.f.flush()
            raise OSError(28, "No space left on device")

    real_fdopen = os.fdopen
    monkeypatch.setattr(hb.os, "fdopen", lambda fd, mode: Boom(real_fdopen(fd, mode)))
    with pytest.raises(OSError, match="No space"):
        hb._stage_tflite(str(tmp_path / "x.zip"), "a.tflite", b"ABCDEF")
    assert os.listdir(tmp_path / "stage") == []
    assert hb._STAGED == []


def test_release_of_vanished_file_keeps_entry_for_exit_hook(tmp_path, env):
    p = hb._stage_tflite(str(tmp_path / "x.zip"), "a.tflite", b"A")
    os.unlink(p)
    hb._release_staged([p, str(tmp_path / "other")])
    assert hb._STAGED == [p]
    hb._drop_staged()
    assert hb._STAGED == []


def test_exit_hook_deletes_newest_first(tmp_path, env, monkeypatch):
    paths = [hb._stage_tflite(str(tmp_path / "x.zip"), f"{i}.tflite", b"x") for i in range(3)]
    order = []
    real_unlink = os.unlink
    monkeypatch.setattr(hb.os, "unlink", lambda p: (order.append(p), real_unlink(p)))
    hb._drop_staged()
    assert order == paths[::-1]
    assert hb._STAGED == [] and not any(os.path.exists(p) for p in paths)


def test_staged_files_removed_when_process_exits_with_status_3(tmp_path):
    code = (
        "import sys\n"
        "from velmoria._mirovex2._host import bundle as hb\n"
        f"p = hb._stage_tflite({str(tmp_path / 'x.zip')!r}, 'identity.tflite', b'I')\n"
        "print(p)\n"
        "hb._refuse('FATAL: test')\n"
    )
    env = dict(os.environ, MIROVEX2_STAGE_DIR=str(tmp_path / "stage"))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert r.returncode == 3, r.stderr
    assert r.stderr == "[reelhost-stream] FATAL: test\n"
    assert os.listdir(tmp_path / "stage") == []
