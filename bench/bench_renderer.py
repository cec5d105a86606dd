"""Renderer throughput with the generated test models.

Prints, for steady chunks (32 frames each), the wall time per frame of the host's own work
(window, time stretch, history shifts, decoder inputs, batch handling, RGB conversion and
records: everything but the model runs), the time per frame inside the model runs, and the
renderer's real-time factor.

    .venv/bin/python bench/bench_renderer.py [--threads N] [--chunks K]
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tools import litert_gen  # noqa: E402
from tools.timing import Timed  # noqa: E402
from velmoria._mirovex2 import _reelhost as R  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=2, help="interpreter threads")
    ap.add_argument("--chunks", type=int, default=10, help="steady chunks to time")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as d:
        path = litert_gen.write_combined(os.path.join(d, "combined_litert.tflite"), face=True)
        chain = R.LitertChain(path, litert_gen.canon_latent(), args.threads)
    model_s = [0.0]
    for name in ("enc", "tok", "step", "dec16", "dec8"):
        setattr(chain, name, Timed(getattr(chain, name), model_s))

    r = R.Renderer(chain)
    rng = np.random.default_rng(0)
    total = R.Renderer._need(args.chunks + 1)
    t = np.arange(total) / R.SR
    audio = ((0.5 + 0.5 * np.sin(2 * np.pi * 3 * t) ** 2) * 0.3 * np.sin(2 * np.pi * 150 * t)
             + 0.02 * rng.standard_normal(total)).astype(np.float32)

    # Chunks 0 and 1 warm up the interpreters and the RGB pool.
    r.feed(audio[:R.Renderer._need(1)])
    r.ready_chunks()
    pos = R.Renderer._need(1)
    model_s[0] = 0.0
    wall = 0.0
    frames = 0
    for k in range(2, args.chunks + 2):
        nxt = R.Renderer._need(k)
        r.feed(audio[pos:nxt])
        pos = nxt
        t0 = time.perf_counter()
        frames += len(r.ready_chunks())
        wall += time.perf_counter() - t0
    host = wall - model_s[0]
    print(f"steady chunks: {args.chunks} ({frames} frames), interpreter threads {args.threads}, "
          f"RGB workers {r.rgb_threads}")
    print(f"host work per frame (all but model runs): {1e3 * host / frames:.3f} ms")
    print(f"model runs per frame:                     {1e3 * model_s[0] / frames:.3f} ms")
    print(f"wall per steady chunk:                    {1e3 * wall / args.chunks:.1f} ms")
    print(f"renderer rtf (since reset, incl. warm-up): {r.rtf():.3f}")


if __name__ == "__main__":
    main()
