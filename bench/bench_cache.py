"""Avatar cache figures: reopening a cached large avatar file, and content-key hashing speed.

Prints:
- the time of a second `open()` of a 200 MB avatar file already in the cache, in this process and in
  a fresh process (process start-up excluded); target under 20 ms;
- SHA-256 throughput of the content key against `sha256sum` on the same file; target >= 80 %.

Everything lives in a temporary directory (cache included). Size with VELMORIA_BENCH_MB (default 200).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from tools import avatars  # noqa: E402

import velmoria._open as op  # noqa: E402

CHILD = r"""
import sys, time
import velmoria._open as op
if sys.argv[2] == "warm":  # the package's modules loaded first: the open path alone is timed
    import velmoria._errors, velmoria._dorvik, velmoria._session, velmoria._borrow
    import velmoria._mirovex2._host.bundle
t = time.perf_counter()
av = op.open(sys.argv[1])
print(time.perf_counter() - t)
av._release()
"""


def _big_avatar(dirpath: str, mb: int) -> str:
    members = avatars.solvane2_members()
    rng = np.random.default_rng(0)
    members["padding.bin"] = rng.integers(0, 256, mb * 1_000_000, dtype=np.uint8).tobytes()
    return avatars.write_imx(os.path.join(dirpath, "big.imx"), members)


def _best(fn, runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main() -> None:
    mb = int(os.environ.get("VELMORIA_BENCH_MB", "200"))
    with tempfile.TemporaryDirectory(prefix="velmoria-bench-cache-") as tmp:
        os.environ["VELMORIA_CACHE_DIR"] = os.path.join(tmp, "cache")
        src = _big_avatar(tmp, mb)
        size_mb = os.path.getsize(src) / 1e6

        t = time.perf_counter()
        first = op.open(src)
        t_first = time.perf_counter() - t
        t_second = _best(lambda: op.open(src)._release(), 5)
        first._release()
        def fresh(mode):
            times = []
            for _ in range(3):
                out = subprocess.run(
                    [sys.executable, "-c", CHILD, src, mode], capture_output=True, text=True,
                    check=True,
                )
                times.append(float(out.stdout.strip()))
            return min(times)

        t_fresh = fresh("warm")
        t_cold = fresh("cold")

        with open(src, "rb") as f:  # warm the page cache for both hashers
            while f.read(1 << 24):
                pass
        t_py = _best(lambda: op._sha256_file(src), 3)
        tool = shutil.which("sha256sum")
        t_tool = None
        if tool:
            t_tool = _best(lambda: subprocess.run([tool, src], capture_output=True, check=True), 3)

    print(f"avatar file: {size_mb:.0f} MB")
    print(f"first open (hash + unfold + session): {t_first * 1e3:8.1f} ms")
    print(f"second open, same process (memo hit): {t_second * 1e3:8.2f} ms   target < 20 ms")
    print(f"second open, fresh process (memo hit): {t_fresh * 1e3:8.2f} ms   target < 20 ms")
    print(f"  the same, package modules not yet loaded: {t_cold * 1e3:8.2f} ms (module loading, NumPy included)")
    py_rate = size_mb / t_py
    print(f"content-key hashing: {py_rate:8.0f} MB/s")
    if t_tool is not None:
        tool_rate = size_mb / t_tool
        print(f"sha256sum:           {tool_rate:8.0f} MB/s")
        print(f"ratio: {py_rate / tool_rate * 100:.0f} %   target >= 80 %")
    print(json.dumps({
        "mb": round(size_mb), "second_open_ms": round(t_second * 1e3, 3),
        "fresh_open_ms": round(t_fresh * 1e3, 3), "cold_open_ms": round(t_cold * 1e3, 3),
        "hash_mb_s": round(py_rate),
        "sha256sum_mb_s": round(size_mb / t_tool) if t_tool else None,
    }))


if __name__ == "__main__":
    main()
