"""The host against hostile files and hard stops, run as a real process.

Every child here runs with a time limit and a capped address space, so that a fault that comes
back (a read without end, a read that blocks forever) fails its test instead of hanging or
exhausting the machine.
"""

import ast
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zipfile
import zlib

import numpy as np
import pytest

from tests.host_fakes import (FLUSH, LIMIT_S, MEM_CAP, READY_PLAIN, SPEECH, THREADS, Host, audio, bounded_env, host_env,
                              host_program, run_bounded, tagged)
from tools.bundles import make_bundle, pack_bundle

CANON = np.zeros(74880, np.float32).tobytes()
NO_CANON = "FATAL: no canon.bin in {b} (per-identity canon latent required)"
GIB = 1 << 30


def capped(mem=MEM_CAP):
    """A command prefix that runs the host with its address space capped at ``mem`` bytes (for a
    `Host`, whose process is started without a hook)."""
    return [sys.executable, "-c", "import os, resource, sys; n = int(sys.argv[1]);"
            " resource.setrlimit(resource.RLIMIT_AS, (n, n)); os.execv(sys.argv[2], sys.argv[2:])",
            str(mem), host_program()]


def run_host(tmp, bundle, mem=MEM_CAP, **env):
    return run_bounded([host_program(), "render-stream", str(bundle), *THREADS], bounded_env(tmp, **env), mem=mem)


def zeros_zip(path, members, zeros):
    """A zip archive holding ``members`` ({name: bytes}) and, for each {name: n} of ``zeros``, a
    member of n zero bytes stored as about n / 1000 bytes of deflate (built without compressing
    n bytes: a fully flushed deflate block of 1 MiB of zeros, repeated)."""
    mib = bytes(1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(mib) + c.flush(zlib.Z_FULL_FLUSH)
    end = c.flush(zlib.Z_FINISH)
    entries = [(n, zlib.compress(d, 9)[2:-4], zlib.crc32(d), len(d)) for n, d in members.items()]
    for n, size in zeros.items():
        assert size % len(mib) == 0
        crc = 0
        for _ in range(size // len(mib)):
            crc = zlib.crc32(mib, crc)
        entries.append((n, block * (size // len(mib)) + end, crc, size))
    local, central = bytearray(), bytearray()
    for n, data, crc, size in entries:
        name = n.encode()
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(data), size,
                               len(name), 0, 0, 0, 0, 0, len(local)) + name
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(data), size, len(name), 0)
        local += name + data
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(local), 0)
    with open(path, "wb") as f:
        f.write(local + central + eocd)
    return str(path)


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


# ---------------------------------------------------------------------------
# Paths that are neither directories nor regular files


@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "link-to-dev-zero"])
def test_a_bundle_that_is_no_file_is_refused_without_being_read(tmp_path, kind):
    if kind == "fifo":
        b = tmp_path / "bundle.zip"
        os.mkfifo(b)  # nobody ever writes to it: a read would wait forever
    elif kind == "dev-zero":
        b = "/dev/zero"  # endless: a read would grow until the cap
    else:
        b = tmp_path / "bundle"
        os.symlink("/dev/zero", b)
    status, out, err, _ = run_host(tmp_path, b)
    assert (status, out) == (3, b""), err
    assert err.splitlines()[-1] == tagged(NO_CANON.format(b=b))


Q8_CHILD = textwrap.dedent(
    r"""
    import sys
    from velmoria._mirovex2._host import bundle as hb

    hb._CPUINFO = sys.argv[2]
    print(repr(hb._select_q8gd(sys.argv[1])))
    """
)


@pytest.mark.parametrize("kind", ["fifo", "link-to-dev-zero"])
def test_q8gd_choice_never_reads_a_manifest_that_is_no_file(tmp_path, kind):
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "combined_litert.tflite": b"F",
                               "combined_litert_q8gd.tflite": b"Q"}, "dir")
    man = os.path.join(b, "manifest.json")
    if kind == "fifo":
        os.mkfifo(man)
    else:
        os.symlink("/dev/zero", man)
    cpu = tmp_path / "cpuinfo"
    cpu.write_text("flags\t\t: fpu sse avx2 avx512_vnni\n")  # a CPU that would take the int8 decoder
    status, out, err, _ = run_bounded([sys.executable, "-c", Q8_CHILD, b, str(cpu)], bounded_env(tmp_path))
    assert status == 0, err
    assert out.decode().strip() == repr((None, f"[q8gd] FALLBACK: NotARegularFile: {man} is not a regular file"
                                               " — serving combined_litert.tflite"))


# ---------------------------------------------------------------------------
# Declared sizes are checked before a member is read


@pytest.mark.parametrize("form", ["zip", "dir"])
def test_a_canon_of_a_gibibyte_is_refused_on_its_declared_size(tmp_path, form):
    if form == "zip":  # a 1 MB archive whose canon unpacks to 1 GiB
        b = zeros_zip(tmp_path / "bomb.zip", {"combined_litert.tflite": b"M"}, {"canon.bin": GIB})
        assert os.path.getsize(b) < 2 << 20
    else:  # a sparse file: 1 GiB that takes no room on disk
        b = tmp_path / "big"
        b.mkdir()
        sparse(b / "canon.bin", GIB)
    status, out, err, _ = run_host(tmp_path, b)
    assert (status, out) == (3, b""), err[-2000:]
    assert err.splitlines()[-1] == tagged("FATAL: canon.bin has 268435456 floats, expected 74880")


def test_a_canon_that_is_no_whole_number_of_floats_still_fails_as_an_error(tmp_path):
    b = zeros_zip(tmp_path / "odd.zip", {"canon.bin": bytes(GIB // 1024 + 2), "combined_litert.tflite": b"M"}, {})
    status, out, err, _ = run_host(tmp_path, b)
    assert (status, out) == (1, b"")
    assert err.splitlines()[-1] == "ValueError: buffer size must be a multiple of element size"
    assert "FATAL" not in err


LOAD_CHILD = textwrap.dedent(
    r"""
    import sys
    from velmoria._mirovex2._host import bundle as hb

    paths, name, canon = hb.load_bundle(sys.argv[1])
    print(repr((paths, name, canon.size)))
    """
)


@pytest.mark.parametrize("split", [False, True], ids=["combined", "split"])
def test_a_directory_bundle_uses_its_models_in_place_without_reading_them(tmp_path, split):
    b = tmp_path / "b"
    b.mkdir()
    (b / "canon.bin").write_bytes(CANON)
    names = ["shared-enc.tflite", "identity.tflite"] if split else ["combined_litert.tflite"]
    for n in names:
        sparse(b / n, 2 * GIB)  # more than the whole address space the child may use
    status, out, err, _ = run_bounded([sys.executable, "-c", LOAD_CHILD, str(b)], bounded_env(tmp_path))
    assert status == 0, err[-2000:]
    want = "shared-enc.tflite+identity.tflite" if split else "combined_litert.tflite"
    assert out.decode().strip() == repr(([str(b / n) for n in names], want, 74880))


def test_a_container_model_is_staged_a_piece_at_a_time(tmp_path):
    big = 256 << 20
    b = zeros_zip(tmp_path / "big-model.zip", {"canon.bin": CANON}, {"combined_litert.tflite": big})
    ran = run_bounded([sys.executable, "-c", LOAD_CHILD, b], bounded_env(tmp_path))
    assert ran.status == 0, ran.err[-2000:]
    (path,), name, n = ast.literal_eval(ran.out.decode())
    assert (os.path.dirname(path), name, n) == (str(tmp_path / "stage"), "combined_litert.tflite", 74880)
    assert not os.path.exists(path)  # deleted when the process ended
    assert ran.peak_rss < big // 2  # never held whole


# ---------------------------------------------------------------------------
# Colour corrections that cannot be read as one


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    return {"dir": make_bundle(root / "dir", form="dir"), "zip": make_bundle(root / "zip", form="zip")}


def _deeply_nested_color(tmp_path, bundles):
    """A copy of the real directory bundle whose "color.json" nests 100000 arrays deep."""
    b = tmp_path / "avatar"
    b.mkdir()
    for name in os.listdir(bundles["dir"]):
        os.link(os.path.join(bundles["dir"], name), b / name)
    (b / "color.json").write_text('{"lut": ' + "[" * 100000 + "]" * 100000 + "}")
    return b


@pytest.mark.parametrize("case", ["deeply-nested", "unpacks-to-1GiB"])
def test_an_unreadable_colour_correction_is_not_applied_and_the_host_serves(tmp_path, bundles, case):
    if case == "deeply-nested":
        b = _deeply_nested_color(tmp_path, bundles)
        reason = ("color.json is present but is not parsable json (maximum recursion depth exceeded while"
                  " decoding a JSON array from a unicode string)")
    else:
        with zipfile.ZipFile(bundles["zip"]) as zf:
            members = {n: zf.read(n) for n in zf.namelist()}
        b = zeros_zip(tmp_path / "color.zip", members, {"color.json": GIB})
        reason = ("color.json is present but is not parsable json (it holds 1073741824 bytes, more than the"
                  " 16777216 a correction may take)")
    h = Host(["render-stream", str(b), *THREADS], bounded_env(tmp_path), cmd=capped())
    assert h.ready() == READY_PLAIN
    h.send(FLUSH)
    assert len(h.frames_until_marker()) == 22
    status, rest, err = h.close()
    assert status == 0
    assert tagged(f"colour-correct: NOT APPLIED — {reason} — refusing to invent an identity LUT. The frames are"
                  " the raw model output. A container carries the correction only if its producer packed one,"
                  " so this says nothing about whether the identity HAS one; it is not an error and the render"
                  " proceeds.") in err.splitlines()


# ---------------------------------------------------------------------------
# Stop signals


# Loaded by every interpreter that the children start (PYTHONPATH): it announces the import of
# LiteRT on standard error and then waits there, so that a test can stop the host at that point,
# with its model copies staged.
PAUSE_AT_LITERT = textwrap.dedent(
    r"""
    import sys
    import time

    class _PauseAtLiteRT:
        def find_spec(self, name, path=None, target=None):
            if name == "ai_edge_litert.interpreter":
                sys.stderr.write("importing LiteRT\n")
                sys.stderr.flush()
                time.sleep(60)
            return None

    sys.meta_path.insert(0, _PauseAtLiteRT())
    """
)


def _read_err_until(proc, text, timeout=LIMIT_S):
    """Standard error of ``proc`` up to the line ``text``, read on a thread; the rest is kept too."""
    lines, seen = [], threading.Event()

    def pump():
        for raw in iter(proc.stderr.readline, b""):
            lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
            if lines[-1] == text:
                seen.set()
        seen.set()

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    assert seen.wait(timeout), f"no line {text!r}"
    return lines, t


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_during_warm_up_deletes_the_staged_copies(tmp_path, bundles, sig, status):
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(PAUSE_AT_LITERT)
    env = bounded_env(tmp_path, PYTHONPATH=str(hook))
    proc = subprocess.Popen([*capped(), "render-stream", bundles["zip"], *THREADS], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        lines, pump = _read_err_until(proc, "importing LiteRT")
        staged = os.listdir(tmp_path / "stage")
        assert len(staged) == 1 and staged[0].endswith("_combined_litert.tflite")
        proc.send_signal(sig)
        assert proc.wait(timeout=LIMIT_S) == status
        pump.join(LIMIT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert os.listdir(tmp_path / "stage") == []
    assert lines[-1] == tagged(f"stopped by {sig.name} — exiting")
    assert not any("Traceback" in x or "Error" in x for x in lines)
    assert proc.stdout.read() == b""


def test_ctrl_c_while_serving_ends_with_one_line(tmp_path, bundles):
    h = Host(["render-stream", bundles["dir"], *THREADS], bounded_env(tmp_path), cmd=capped())
    assert h.ready() == READY_PLAIN
    h.send(audio(SPEECH))
    assert len(h.frames(22)) == 22
    h.proc.send_signal(signal.SIGINT)  # the host waits for its next record
    assert h.proc.wait(timeout=LIMIT_S) == 130
    status, rest, err = h.close()
    assert err.splitlines()[-1] == tagged("stopped by SIGINT — exiting")
    assert "Traceback" not in err and "KeyboardInterrupt" not in err


def test_a_host_started_with_ctrl_c_ignored_keeps_serving_through_it(tmp_path, bundles):
    ignoring = [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN);"
                " os.execv(sys.argv[1], sys.argv[1:])", host_program()]
    h = Host(["render-stream", bundles["dir"], *THREADS], bounded_env(tmp_path), cmd=ignoring)
    assert h.ready() == READY_PLAIN
    h.send(audio(SPEECH))
    assert len(h.frames(22)) == 22
    h.proc.send_signal(signal.SIGINT)
    time.sleep(0.3)
    assert h.proc.poll() is None
    h.send(audio(SPEECH))
    assert len(h.frames(22)) == 22
    status, rest, err = h.close()
    assert status == 0 and "stopped by" not in err


# A stand-in host that never gets ready: it notes the signal that ends it, or ignores SIGTERM.
NEVER_READY = textwrap.dedent(
    r"""
    import os, signal, sys, time

    def on_term(signum, frame):
        with open(sys.argv[1], "w") as f:
            f.write(signal.Signals(signum).name)
        os._exit(143)

    signal.signal(signal.SIGTERM, signal.SIG_IGN if sys.argv[2] == "ignore" else on_term)
    sys.stderr.write("warming up\n")
    sys.stderr.flush()
    time.sleep(120)
    """
)


@pytest.mark.parametrize("mode", ["stops", "ignore"])
def test_front_end_gives_a_host_that_fails_to_start_a_sigterm_first(tmp_path, monkeypatch, mode):
    from velmoria._mirovex2 import engine as m2
    from velmoria._session import EngineFailed

    note = tmp_path / "signal"
    monkeypatch.setattr(m2, "_host_command", lambda b: [sys.executable, "-c", NEVER_READY, str(note), mode, b])
    t0 = time.monotonic()
    with pytest.raises(EngineFailed) as ei:
        m2.Mirovex2Engine(str(tmp_path), start_timeout=1.0)
    assert "did not get ready in time" in str(ei.value)
    if mode == "stops":
        assert note.read_text() == "SIGTERM"
    else:  # a host that does not end on SIGTERM is killed after a short grace
        assert not note.exists()
        assert time.monotonic() - t0 < 1.0 + m2._TERM_GRACE + 10.0


# ---------------------------------------------------------------------------
# Standard output carries protocol bytes only


# Something that writes on standard output while the host loads: a print, as the editable
# install's build step did, and a native library writing straight to descriptor 1.
NOISY_IMPORT = textwrap.dedent(
    r"""
    import os
    import sys

    class _Noisy:
        def find_spec(self, name, path=None, target=None):
            if name == "velmoria._mirovex2._host._native":
                print("Running cmake --build & --install in /somewhere", flush=True)
                os.write(1, b"native library says hello\n")
            return None

    sys.meta_path.insert(0, _Noisy())
    """
)


@pytest.mark.parametrize("cmd", [capped, lambda: [sys.executable, "-m", "velmoria._mirovex2._reelhost"]],
                         ids=["program", "module"])
def test_only_protocol_bytes_reach_standard_output(tmp_path, bundles, cmd):
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(NOISY_IMPORT)
    env = host_env(tmp_path, PYTHONPATH=str(hook), SKBUILD_EDITABLE_VERBOSE="1")
    h = Host(["render-stream", bundles["dir"], *THREADS], env, cmd=cmd())
    assert h.ready() == READY_PLAIN
    h.send(FLUSH)
    assert [i for i, _ in h.frames_until_marker()] == list(range(3, 25))
    status, rest, err = h.close()
    assert (status, rest, h.extra) == (0, [("end", None)], b"")
    lines = err.splitlines()
    assert "Running cmake --build & --install in /somewhere" in lines and "native library says hello" in lines


def test_loading_the_host_builds_nothing_and_loads_no_front_end(tmp_path):
    code = ("import sys, velmoria._mirovex2._reelhost\n"
            "print(sorted(m for m in ('velmoria._mirovex2.engine', 'zipfile', 'tempfile', 'subprocess')"
            " if m in sys.modules))\n")
    env = dict(host_env(tmp_path), SKBUILD_EDITABLE_VERBOSE="1")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, timeout=LIMIT_S)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"[]\n", b"")
