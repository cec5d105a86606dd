"""Test signals shared by the tests and the benchmarks."""

import numpy as np


def speech_like(n, seed=0, sr=16000):
    """Syllable-rate modulated harmonics with a little noise, in [-1, 1], as float32."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / sr
    f0 = 120 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / sr
    voice = sum(np.sin(k * phase) / k for k in range(1, 6))
    env = np.clip(np.sin(2 * np.pi * 4.0 * t), 0, None) ** 0.5
    x = 0.35 * env * voice + 0.01 * rng.standard_normal(n)
    return np.clip(x, -1, 1).astype(np.float32)


class Windowed:
    """A signal read by stream position, as the s2u encoder reads its audio: `window(start, end)`
    gives samples start .. end - 1 in the signal's own type, zeros before the first sample and
    after the last."""

    def __init__(self, x):
        self.x = np.asarray(x)

    def window(self, start, end):
        out = np.zeros(end - start, self.x.dtype)
        lo, hi = max(start, 0), min(end, len(self.x))
        if hi > lo:
            out[lo - start : hi - start] = self.x[lo:hi]
        return out
