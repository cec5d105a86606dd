"""The host process on generated bundles: its protocol, announcements, output, refusals and thread
counts, through the peer in `tests.host_fakes`."""

import hashlib
import json
import struct
import subprocess
import sys

import numpy as np
import pytest

from tests.host_fakes import (FLUSH, READY_PLAIN, RESET, SPEECH, THREADS, WAIT, Host, audio, host_env, host_program,
                              tagged)
from tools.bundles import make_bundle

# ---------------------------------------------------------------------------
# Tests: the real host process on generated bundles.

INVERT = [list(range(255, -1, -1))] * 3


# The host as its installed program and as a module run by the interpreter.
AS_MODULE = [sys.executable, "-m", "velmoria._mirovex2._reelhost"]


def start(tmp, bundle, *args, threads=THREADS, cmd=None, **env):
    return Host(["render-stream", str(bundle), *threads, *args], host_env(tmp, MIROVEX2_RGB_THREADS=2, **env),
                cmd=cmd)


def digests(frames):
    return [(i, hashlib.sha256(px).hexdigest()) for i, px in frames]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    root = tmp_path_factory.mktemp("bundles")
    made = {}

    def get(name, **kw):
        if name not in made:
            made[name] = make_bundle(root / name, **kw)
        return made[name]

    return get


@pytest.fixture(scope="module")
def reference(built, tmp_path_factory):
    """Chunk 0 of SPEECH from the directory form, and the host's standard error."""
    tmp = tmp_path_factory.mktemp("ref")
    h = start(tmp, built("dir", form="dir"))
    assert h.ready() == READY_PLAIN
    h.send(audio(SPEECH))
    frames = h.frames(22)
    status, rest, err = h.close()
    assert (status, rest[-1:]) == (0, [("end", None)])
    assert len({px for _, px in frames}) > 10  # the speech moves the picture
    return frames, err


def test_protocol_session(built, tmp_path):
    bundle = built("dir", form="dir")
    h = start(tmp_path, bundle)
    assert h.ready() == READY_PLAIN and len(READY_PLAIN) == 75
    h.send(FLUSH)  # chunk 0 from silence
    first = h.frames_until_marker()
    assert [i for i, _ in first] == list(range(3, 25))
    assert first[0][1] == first[1][1]  # chunk 0 records its first frame twice
    h.send(FLUSH)  # nothing left: the marker alone
    assert h.frames_until_marker() == []
    h.send(audio(np.zeros(16801, np.float32)) + FLUSH)  # 22 frames of audio: chunk 1, numbering goes on
    assert [i for i, _ in h.frames_until_marker()] == list(range(25, 57))
    h.send(audio(np.zeros(20000, np.float32)) + RESET + FLUSH)  # the reset drops that audio
    again = h.frames_until_marker()
    assert digests(again) == digests(first)
    h.send(struct.pack("<I", 100) + b"\x00" * 10)  # input ends inside a record
    status, rest, err = h.close()
    assert status == 0 and rest == [("end", None)] and h.extra == b""
    lines = err.splitlines()
    assert lines[0] == tagged(f"warming up identity={bundle} threads=2 ...")
    assert tagged("ready 416x720 @20fps  model=combined_litert.tflite") in lines
    assert lines[-1] == tagged("stdin closed — exiting")


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_containers_serve_the_same_frames_and_leave_no_staged_files(built, reference, tmp_path, form):
    h = start(tmp_path, built(form, form=form))
    assert h.ready() == READY_PLAIN
    assert list((tmp_path / "stage").iterdir()) == []  # deleted once the interpreters hold them
    h.send(audio(SPEECH))
    assert digests(h.frames(22)) == digests(reference[0])
    status, _, err = h.close()
    assert status == 0
    assert list((tmp_path / "stage").iterdir()) == []
    assert tagged("ready 416x720 @20fps  model=combined_litert.tflite") in err.splitlines()


def test_colour_correction_rides_in_ready_and_frames(built, reference, tmp_path):
    h = start(tmp_path, built("color", form="dir", color={"lut": INVERT}))
    sha = hashlib.sha256(bytes(range(255, -1, -1)) * 3).hexdigest()
    ann = {"fps": 20, "width": 416, "height": 720, "sample_rate": 16000, "color": {"kind": "lut", "sha256": sha}}
    assert h.ready() == b"READY " + json.dumps(ann, separators=(",", ":")).encode() + b"\n"
    h.send(audio(SPEECH))
    got = h.frames(22)
    status, _, err = h.close()
    assert status == 0
    assert any(x.startswith(tagged("colour-correct: APPLIED — ")) for x in err.splitlines())
    for (i, px), (j, raw) in zip(got[:3], reference[0][:3]):
        assert i == j
        assert np.array_equal(np.frombuffer(px, np.uint8), 255 - np.frombuffer(raw, np.uint8))


def test_two_artifact_split(built, tmp_path):
    from velmoria._mirovex2._host.cpu import effective_cpu_count

    half = max(1, effective_cpu_count() // 2)
    h = start(tmp_path, built("split", form="zip", split=True), threads=["--threads", str(half + 1)])
    assert h.ready() == READY_PLAIN
    assert list((tmp_path / "stage").iterdir()) == []  # both model files staged, both gone once loaded
    h.send(audio(SPEECH))
    frames = h.frames(22)
    status, _, err = h.close()
    assert status == 0
    lines = err.splitlines()
    # The warm-up line shows the count before the cap.
    assert lines[0] == tagged(f"warming up identity={built('split', form='zip', split=True)} threads={half + 1} ...")
    assert tagged(f"2-interpreter split: threads {half + 1} -> {half} (<= cores/2)") in lines
    assert tagged("ready 416x720 @20fps  model=shared-enc.tflite+identity.tflite") in lines
    assert [i for i, _ in frames] == list(range(3, 25))


@pytest.mark.parametrize(
    "word, status, last",
    [
        (16777216, 0, "stdin closed — exiting"),  # the largest record is a record: the host waits for it
        (16777217, 1, "bad step size 16777217 — protocol desync"),
        (0xFFFFFFFD, 1, "bad step size 4294967293 — protocol desync"),
    ],
)
def test_step_word_limit(built, tmp_path, word, status, last):
    # A C locale without UTF-8 mode: diagnostics must still be UTF-8.
    h = start(tmp_path, built("dir", form="dir"), LC_ALL="C", LANG="C", PYTHONUTF8="0")
    assert h.ready() == READY_PLAIN
    h.send(struct.pack("<I", word) + b"\x00" * 64)
    got_status, rest, err = h.close()
    assert (got_status, rest) == (status, [("end", None)])
    assert err.splitlines()[-1] == tagged(last)


def test_module_form_bundle_before_command_word(built, reference, tmp_path):
    bundle = built("dir", form="dir")
    h = Host([str(bundle), "render-stream", *THREADS], host_env(tmp_path, MIROVEX2_RGB_THREADS=2), cmd=AS_MODULE)
    assert h.ready() == READY_PLAIN
    h.send(audio(SPEECH))
    assert digests(h.frames(22)) == digests(reference[0])
    status, _, err = h.close()
    assert status == 0 and err == reference[1]


def test_peer_closing_its_output_ends_the_host_without_a_trace(built, tmp_path):
    proc = subprocess.Popen(
        [host_program(), "render-stream", str(built("dir", form="dir")), *THREADS],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=host_env(tmp_path),
    )
    assert proc.stdout.readline() == READY_PLAIN
    proc.stdout.close()
    try:
        proc.stdin.write(audio(SPEECH))  # completes chunk 0, whose frames cannot be written
        proc.stdin.close()
    except BrokenPipeError:
        pass
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=WAIT) == 1
    assert err.splitlines()[-1] == "BrokenPipeError: [Errno 32] Broken pipe"
    assert "Traceback" not in err and "Exception ignored" not in err


def run_host(tmp, args, cmd=None, **env):
    return subprocess.run([*(cmd or [host_program()]), *args], capture_output=True, env=host_env(tmp, **env),
                          timeout=WAIT)


USAGE = tagged("usage: reelhost_stream render-stream <bundle> [--engine <dir|.engine>] [--threads N]") + "\n"


@pytest.mark.parametrize("cmd", [None, AS_MODULE], ids=["program", "module"])
@pytest.mark.parametrize("args", [[], ["render-stream"], ["render-stream", "--engine"], ["render-stream", "--threads", "3"],
                                  ["--engine", "b"]])
def test_usage_error(tmp_path, args, cmd):
    r = run_host(tmp_path, args, cmd=cmd)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (2, b"", USAGE)


@pytest.mark.parametrize(
    "args, env",
    [(["--threads", "two"], {}), (["--threads", "2", "--threads", "4.0"], {}), ([], {"TESKAL_THREADS": "many"})],
)
def test_thread_count_not_an_integer_ends_before_the_bundle(tmp_path, args, env):
    r = run_host(tmp_path, ["render-stream", str(tmp_path / "missing"), *args], **env)
    assert (r.returncode, r.stdout) == (1, b"")
    assert b"ValueError" in r.stderr and b"FATAL" not in r.stderr and b"warming up" not in r.stderr


@pytest.mark.parametrize(
    "args, env, want",
    [
        (["--threads", "100"], {}, 100),  # an explicit count is not capped
        (["--threads", "0"], {"TESKAL_THREADS": "3"}, 3),
        (["--threads", "-2"], {"TESKAL_THREADS": " 5 "}, 5),
        (["--threads=4"], {"TESKAL_THREADS": "7"}, 7),  # the joined form is skipped
        (["--threads", "2"], {"TESKAL_THREADS": "many"}, 2),  # the variable is not read
        ([], {"TESKAL_THREADS": ""}, None),  # automatic
    ],
)
def test_warm_up_line_shows_the_chosen_count(tmp_path, args, env, want):
    from velmoria._mirovex2._host.cpu import effective_cpu_count

    want = min(effective_cpu_count(), 24) if want is None else want
    r = run_host(tmp_path, ["render-stream", *args, str(tmp_path / "missing")], **env)
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.decode().splitlines()[0] == tagged(f"warming up identity={tmp_path / 'missing'} threads={want} ...")


def canon(n=74880):
    return np.zeros(n, np.float32).tobytes()


@pytest.mark.parametrize(
    "members, line",
    [
        (None, "FATAL: no canon.bin in {b} (per-identity canon latent required)"),
        ({"canon.f32": canon(74879)}, "FATAL: canon.bin has 74879 floats, expected 74880"),
        ({"canon.bin": canon()}, "FATAL: no LiteRT tflite member in {b} (expected combined_litert.tflite, OR "
                                 "identity.tflite + an engine shared-enc.tflite; convert-on-first-run from "
                                 "onnx/ckpt is not wired in v1)"),
    ],
    ids=["no-canon", "canon-size", "no-model"],
)
def test_refused_bundle_exits_3(tmp_path, members, line):
    b = tmp_path / "b"
    if members is not None:
        b.mkdir()
        for name, data in members.items():
            (b / name).write_bytes(data)
    r = run_host(tmp_path, ["render-stream", str(b)])
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.decode().splitlines()[-1] == tagged(line.format(b=b))


def test_model_chain_error_exits_1(tmp_path):
    from tools import litert_gen

    b = tmp_path / "b"
    b.mkdir()
    (b / "canon.bin").write_bytes(litert_gen.canon_latent().astype(np.float32).tobytes())
    litert_gen.write_combined(b / "combined_litert.tflite", sigs=("enc", "tok14", "step", "dec16"))
    r = run_host(tmp_path, ["render-stream", str(b), *THREADS])
    assert (r.returncode, r.stdout) == (1, b"")
    assert b"LiteRT chain missing signature(s) " in r.stderr
