"""Timings of the host's C++ kernels: RGB888 conversion per frame (against a plain NumPy
version of the same formula), WSOLA and decoder input planes per chunk.

Run: .venv/bin/python bench/bench_kernels.py
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tools.timing import timed  # noqa: E402
from velmoria._mirovex2 import _reelhost as rh  # noqa: E402

FH, FW = rh.FH, rh.FW


def numpy_rgb(px, lut=None):
    """The conversion in plain NumPy: scale, clip, truncate, optional table, interleave."""
    out = np.empty((len(px), FH, FW, 3), np.uint8)
    for k, v in enumerate(px):
        np.multiply(v, np.float32(255.0), out=v)
        np.clip(v, 0.0, 255.0, out=v)
        planar = v.astype(np.uint8)
        if lut is not None:
            for c in range(3):
                planar[c] = lut[c][planar[c]]
        out[k] = planar.transpose(1, 2, 0)
    return out


def best(fn, setup, reps):
    return timed(fn, lambda: (setup(),), reps)[0]


def main():
    rng = np.random.default_rng(0)
    base = [rng.uniform(-0.1, 1.1, (3, FH, FW)).astype(np.float32) for _ in range(32)]
    lut = rng.integers(0, 256, (3, 256)).astype(np.uint8)
    cc = rh.ColorCorrect("lut", lut=lut)
    gb = rh.ColorCorrect("gain_bias", gain=np.array([1.1, 0.9, 1.0], np.float32),
                         bias=np.array([2.0, -3.0, 0.5], np.float32))

    def fresh():
        return [f.copy() for f in base]

    n = len(base)
    same = all(np.array_equal(a, b) for a, b in zip(
        (numpy_rgb(fresh()), numpy_rgb(fresh(), lut)), (rh.px_to_rgb888_chunk(fresh(), None, 1),
                                                      rh.px_to_rgb888_chunk(fresh(), cc, 1))))
    print(f"RGB888 conversion, C++ bytes identical to numpy: {same}")
    print(f"RGB888 conversion, chunk of {n} frames of {FH}x{FW}, best of 5, ms per frame:")
    t_np = best(numpy_rgb, fresh, 5) / n
    t_np_lut = best(lambda px: numpy_rgb(px, lut), fresh, 5) / n
    t_c1 = best(lambda px: rh.px_to_rgb888_chunk(px, None, 1), fresh, 5) / n
    t_c1_lut = best(lambda px: rh.px_to_rgb888_chunk(px, cc, 1), fresh, 5) / n
    t_c1_gb = best(lambda px: rh.px_to_rgb888_chunk(px, gb, 1), fresh, 5) / n
    try:
        threads = rh.rgb_threads()
    except AttributeError:  # CPU sizing not available in this checkout
        threads = max(1, min(8, (os.cpu_count() or 1) // 3))
    t_cn = best(lambda px: rh.px_to_rgb888_chunk(px, cc, threads), fresh, 5) / n
    print(f"  numpy              {t_np * 1e3:8.3f}")
    print(f"  numpy + lut        {t_np_lut * 1e3:8.3f}")
    print(f"  C++ 1 thread       {t_c1 * 1e3:8.3f}   ({t_np / t_c1:.1f}x numpy)")
    print(f"  C++ 1 thread + lut {t_c1_lut * 1e3:8.3f}   ({t_np_lut / t_c1_lut:.1f}x numpy + lut)")
    print(f"  C++ 1 thread + g/b {t_c1_gb * 1e3:8.3f}")
    print(f"  C++ {threads} threads + lut {t_cn * 1e3:7.3f}   (rgb_threads() = {threads})")

    one = base[0]
    hot_np = best(lambda px: numpy_rgb(px), lambda: [one.copy()], 30)
    hot_c = best(lambda px: rh.px_to_rgb888_chunk(px, None, 1), lambda: [one.copy()], 30)
    print(f"  one frame, warm cache: numpy {hot_np * 1e3:.3f}, C++ {hot_c * 1e3:.3f} ({hot_np / hot_c:.1f}x)")

    x = (0.3 * np.sin(np.arange(rh.WIN_SAMPLES) * 0.05) + 0.05 * rng.standard_normal(rh.WIN_SAMPLES)).astype(np.float32)
    t_ws = best(rh.tempo_wsola, lambda: x, 10)
    print(f"WSOLA, {rh.WIN_SAMPLES} -> {rh.TEMPO_SAMPLES} samples, best of 10: {t_ws * 1e3:.3f} ms per chunk")

    lats = [rng.standard_normal((rh.LC, rh.LH, rh.LW)).astype(np.float32) for _ in range(rh.STEADY_LAT)]
    prev = lats[0].copy()
    t_dec = best(lambda a: rh.build_dec_inputs(a, rh.STEADY_LAT, prev), lambda: lats, 10)
    t_dec0 = best(lambda a: rh.build_dec_inputs(a, rh.CHUNK0_LAT, None), lambda: lats, 10)
    print(f"build_dec_inputs, best of 10: steady chunk (32 rows) {t_dec * 1e3:.3f} ms,"
          f" chunk 0 (21 rows) {t_dec0 * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
