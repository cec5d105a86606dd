"""Throughput of the host process as a peer sees it.

Builds a bundle from the generated test models, starts ``reelhost_stream`` (pinned to
``--cores`` CPUs, ``--threads`` interpreter threads) ``--starts`` times and reports the time
from the start of the process to its READY line (median, fastest, slowest; goal: below
0.2 s on 2 cores). Then it streams speech-like audio in 20 ms records as fast as one host
takes it while a reader thread drains the frames, flushes, and prints: time from the first
record to the first frame, frames per second, and the real-time factor (wall time over
audio time; below 1 is faster than real time) next to the host's own rtf line.

    .venv/bin/python bench/bench_host.py [--seconds 30] [--threads 2] [--cores 2] [--form dir]
                                         [--starts 15]

Start-up reads the package's compiled byte code when there is one; with
PYTHONDONTWRITEBYTECODE set and none cached, every start compiles the sources again.
"""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tools.bundles import host_env, make_bundle  # noqa: E402
from tools.signals import speech_like  # noqa: E402

SR = 16000
FRAME_BYTES = 720 * 416 * 3
FLUSH = struct.pack("<I", 0xFFFFFFFF)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cores", type=int, default=2, help="CPUs the host may use (0: all)")
    ap.add_argument("--form", default="dir", choices=["dir", "imx", "zip"])
    ap.add_argument("--face", action="store_true", help="use the demo face decoder")
    ap.add_argument("--starts", type=int, default=15, help="starts timed to the READY line")
    args = ap.parse_args()

    exe = Path(sys.executable).with_name("reelhost_stream")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        bundle = make_bundle(tmp / "bundle", form=args.form, face=args.face)
        env = host_env(tmp)
        cpus = sorted(os.sched_getaffinity(0))
        pin = set(cpus[: args.cores]) if args.cores > 0 else set(cpus)
        cmd = [str(exe), "render-stream", str(bundle), "--threads", str(args.threads)]

        def start():
            """A started host that has written its READY line, and the seconds that took."""
            t0 = time.perf_counter()
            proc = subprocess.Popen(
                cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                preexec_fn=lambda: os.sched_setaffinity(0, pin),
            )
            err = []
            threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True).start()
            ready = proc.stdout.readline()
            t_ready = time.perf_counter() - t0
            if not ready.startswith(b"READY "):
                proc.kill()
                proc.wait()
                sys.exit(f"host did not start: {ready!r}")
            return proc, err, t_ready

        readies = []
        for _ in range(max(0, args.starts)):
            proc, _, t_ready = start()
            readies.append(t_ready)
            proc.stdin.close()
            proc.wait()
        proc, err, t_ready = start()
        readies.append(t_ready)

        stamps = []  # arrival time of every frame record
        done = threading.Event()

        def reader():
            out = proc.stdout
            while True:
                head = out.read(4)
                if len(head) < 4:
                    break
                if struct.unpack("<i", head)[0] == -1:
                    done.set()
                    break
                if len(out.read(FRAME_BYTES)) < FRAME_BYTES:
                    break
                stamps.append(time.perf_counter())
            done.set()

        threading.Thread(target=reader, daemon=True).start()
        pcm = speech_like(int(args.seconds * SR))
        rec = SR // 50  # 20 ms
        t_first = time.perf_counter()
        for k in range(0, pcm.size, rec):
            part = pcm[k : k + rec]
            proc.stdin.write(struct.pack("<I", part.size) + part.tobytes())
        proc.stdin.write(FLUSH)
        proc.stdin.flush()
        done.wait()
        t_end = time.perf_counter()
        proc.stdin.close()
        proc.wait()

    lines = err[0].decode("utf-8", "replace").splitlines() if err else []
    host_rtf = [x.split("] ", 1)[-1] for x in lines if "rtf=" in x]
    wall = t_end - t_first
    n = len(stamps)
    print(f"bundle form        : {args.form}  threads={args.threads}  cores={len(pin)}")
    print(f"audio              : {args.seconds:.1f} s in 20 ms records")
    print(f"time to READY      : median {statistics.median(readies):.3f} s  (fastest {min(readies):.3f},"
          f" slowest {max(readies):.3f}, {len(readies)} starts; goal < 0.2 s on 2 cores)")
    print(f"first record->frame: {stamps[0] - t_first:.3f} s" if stamps else "first record->frame: no frame")
    print(f"frames             : {n} in {wall:.2f} s = {n / wall:.1f} fps")
    print(f"rtf (peer)         : {wall / args.seconds:.3f}  (goal < 1)")
    print(f"rtf (host, last)   : {host_rtf[-1] if host_rtf else 'no line'}")


if __name__ == "__main__":
    main()
