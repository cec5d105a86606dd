"""A peer of the host process for tests: starts ``reelhost_stream``, writes audio records on its
standard input and reads READY and frame records from its standard output on a reader thread, so
that neither side can stall the other; and `run_bounded`, which runs a child with a time limit
and a capped address space, so that a fault that comes back (a read without end, a read that
blocks forever) fails its test instead of hanging or exhausting the machine.  No test is
collected from this module.
"""

import os
import queue
import resource
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pytest

from tools import bundles
from tools.signals import speech_like

FRAME_BYTES = 720 * 416 * 3
FLUSH = struct.pack("<I", 0xFFFFFFFF)
RESET = struct.pack("<I", 0xFFFFFFFE)
WAIT = 300.0  # a guard against a hung host, not a timing check


def host_program():
    exe = Path(sys.executable).with_name("reelhost_stream")
    if not exe.exists():
        raise RuntimeError(f"reelhost_stream is not installed beside {sys.executable}")
    return str(exe)


def audio(samples):
    samples = np.ascontiguousarray(samples, dtype="<f4").ravel()
    return struct.pack("<I", samples.size) + samples.tobytes()


def host_env(tmp, **extra):
    """Environment for a host process whose staging and home directories lie under ``tmp``
    (`tools.bundles.host_env`), with ``extra`` variables."""
    env = bundles.host_env(tmp)
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Host:
    """One running host process."""

    def __init__(self, args, env, cmd=None):
        self.proc = subprocess.Popen(
            [*(cmd or [host_program()]), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
        )
        self.records = queue.Queue()
        self.ready_line = None
        self.extra = b""  # bytes after the last whole record when the output ended
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err = []
        self._err_reader = threading.Thread(target=lambda: self._err.append(self.proc.stderr.read()), daemon=True)
        self._err_reader.start()

    def _read(self):
        out = self.proc.stdout
        line = out.readline()
        self.records.put(("ready", line))
        if not line.endswith(b"\n"):
            self.records.put(("end", None))
            return
        while True:
            head = out.read(4)
            if len(head) < 4:
                self.extra = head
                break
            (idx,) = struct.unpack("<i", head)
            if idx == -1:
                self.records.put(("marker", -1))
                continue
            px = out.read(FRAME_BYTES)
            if len(px) < FRAME_BYTES:
                self.extra = head + px
                break
            self.records.put(("frame", (idx, px)))
        self.records.put(("end", None))

    def _next(self):
        return self.records.get(timeout=WAIT)

    def ready(self):
        kind, line = self._next()
        assert kind == "ready"
        self.ready_line = line
        return line

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def frames_until_marker(self):
        """Frame records (index, bytes) up to and without the end-of-flush marker."""
        got = []
        while True:
            kind, rec = self._next()
            if kind == "marker":
                return got
            assert kind == "frame", f"output ended before the end-of-flush marker ({kind})"
            got.append(rec)

    def frames(self, n):
        got = []
        for _ in range(n):
            kind, rec = self._next()
            assert kind == "frame", f"expected a frame record, got {kind}"
            got.append(rec)
        return got

    def close(self):
        """Close standard input; returns (exit status, records still unread, standard error text)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(timeout=WAIT)
        self._reader.join(WAIT)
        self._err_reader.join(WAIT)
        rest = []
        while not self.records.empty():
            rest.append(self.records.get())
        return status, rest, self._err[0].decode("utf-8")


def freeze(proc):
    """Stop ``proc`` with SIGSTOP, as a host that hangs would stand: it reads and writes nothing
    more. Returns once the kernel shows it stopped."""
    os.kill(proc.pid, signal.SIGSTOP)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        with open(f"/proc/{proc.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                return
        time.sleep(0.01)
    raise AssertionError(f"process {proc.pid} did not stop")


def reap(proc):
    """Kill ``proc`` if it still runs (SIGKILL ends a stopped process too) and reap it."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=WAIT)


class Call:
    """``fn(*args)`` running on a daemon thread, so that a test can act while it blocks and fail,
    not hang, when it never returns. `outcome(timeout)` is its result or the exception it raised;
    `ended` the monotonic time at which it did."""

    def __init__(self, fn, *args):
        self._box = []
        self.ended = None
        self._thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
        self._thread.start()

    def _run(self, fn, args):
        try:
            self._box.append(fn(*args))
        except BaseException as e:  # noqa: BLE001 - handed to the test
            self._box.append(e)
        self.ended = time.monotonic()

    def running(self):
        return self._thread.is_alive()

    def outcome(self, timeout=WAIT):
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError(f"still blocked after {timeout:g} s")
        return self._box[0]


# The host's usual arguments, its plain announcement and a speech clip of exactly chunk 0.
THREADS = ["--threads", "2"]
READY_PLAIN = b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
SPEECH = speech_like(25600, seed=3)  # exactly chunk 0


def tagged(text):
    return "[reelhost-stream] " + text


# ---------------------------------------------------------------------------
# Children with a time limit and a capped address space

LIMIT_S = 60.0           # no child here needs more than a few seconds
MEM_CAP = 1 << 30        # address space of a child that never gets as far as LiteRT


def bounded_env(tmp, **extra):
    # One BLAS thread keeps the interpreter's own address space small and steady under the cap.
    return host_env(tmp, OPENBLAS_NUM_THREADS=1, **extra)


class Ran(NamedTuple):
    status: int
    out: bytes
    err: str
    peak_rss: int  # bytes


def run_bounded(cmd, env, mem=MEM_CAP, timeout=LIMIT_S):
    """Run ``cmd`` with its address space capped at ``mem`` bytes; fail (never hang) after
    ``timeout``. Returns its status, standard output and error, and its peak resident size."""
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (mem, mem))

    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env, preexec_fn=cap)
    got = {}
    readers = [threading.Thread(target=lambda k, f: got.__setitem__(k, f.read()), args=(k, f), daemon=True)
               for k, f in (("out", p.stdout), ("err", p.stderr))]
    for t in readers:
        t.start()
    deadline = time.monotonic() + timeout
    while True:  # reaped here, with the child's own resource use
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            p.kill()
            os.wait4(p.pid, 0)
            p.returncode = -9
            for t in readers:
                t.join(LIMIT_S)
            pytest.fail(f"{cmd[0]} still running after {timeout:g} s; standard error: {got.get('err', b'')[-500:]!r}")
        time.sleep(0.02)
    p.returncode = os.waitstatus_to_exitcode(status)
    for t in readers:
        t.join(LIMIT_S)
    p.stdout.close()
    p.stderr.close()
    return Ran(p.returncode, got["out"], got["err"].decode("utf-8", "replace"), usage.ru_maxrss * 1024)
