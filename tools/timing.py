"""Timing helpers shared by the benchmarks.

- `timed(fn, prepare, reps)`: seconds per call of ``fn(*prepare())``, best and median.
- `Timed(inner, acc)`: a model session or runner whose calls add their wall time to ``acc[0]``.
"""

import statistics
import time


def timed(fn, prepare, reps):
    """Seconds per call of fn(*prepare()) (the preparation untimed): best and median of reps."""
    times = []
    for _ in range(reps):
        args = prepare()
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


class Timed:
    """Stands in for ``inner`` (an ONNX Runtime session, a LiteRT signature runner, ...): its
    `run(...)`, or a call of it, adds its wall time to the shared total ``acc[0]``; every other
    attribute is the inner one's."""

    def __init__(self, inner, acc):
        self.inner, self.acc = inner, acc

    def run(self, *args, **kw):
        return self._timed(self.inner.run, args, kw)

    def __call__(self, *args, **kw):
        return self._timed(self.inner, args, kw)

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def _timed(self, fn, args, kw):
        t0 = time.perf_counter()
        try:
            return fn(*args, **kw)
        finally:
            self.acc[0] += time.perf_counter() - t0
