"""Noise sources of motion generation.

The head-motion model takes its random draws from a noise source the caller hands it: any
object with `code(pr)` (a categorical draw), `u()` (one uniform number) and `x0(n)` (a block
of n standard normals). `NumpyNoise` draws all three from one seeded PCG64 stream;
`RecNoise` replays a recording, each of the three streams on its own cursor.

`AR2Noise` is the eye model's source and has a different interface, `rows(t0, t1)`: per-channel
second-order autoregressive series on an unbounded row axis, generated lazily a block at a
time and released once far enough behind the reader. Row t of channel j depends only on the
parameters, the seed, j and t.
"""

import numpy as np

from .consts import BURN

__all__ = ["NumpyNoise", "RecNoise", "AR2Noise", "_AR2_RELEASED", "_AR2_KEEP_BEHIND", "_rec_next"]

# Message of a read that starts before the first row still held.
_AR2_RELEASED = "AR2Noise: rows already released"
# Blocks of rows an AR2Noise keeps behind its reader before it releases them.
_AR2_KEEP_BEHIND = 4


class NumpyNoise:
    """Noise drawn from `default_rng(seed)` (PCG64 behind a seed sequence).

    All three operations draw from the one generator `rng`, so their values depend on the
    order in which the consumer interleaves its calls; equal seeds and equal call sequences
    give equal values.
    """

    def __init__(self, seed):
        self.rng = np.random.default_rng(int(seed))

    def code(self, pr):
        """A category drawn from the first row of the weights `pr`, normalised by its sum."""
        p = np.asarray(pr, dtype=np.float64)[0]
        # A zero or non-finite total is refused by the draw itself, warnings aside.
        with np.errstate(invalid="ignore", divide="ignore"):
            q = p / np.sum(p)
        return int(self.rng.choice(len(p), p=q))

    def u(self):
        """One uniform number in [0, 1) as a float32 array of shape (1,)."""
        return np.array([self.rng.random()], dtype=np.float32)

    def x0(self, n):
        """`n` standard normals (drawn as float64) as a float32 array of shape (1, n)."""
        return self.rng.standard_normal((1, n)).astype(np.float32)


class RecNoise:
    """Replays a recording `{"code": [...], "u": [...], "x0": [...]}` of earlier draws.

    The three sequences are copied at construction and replayed in order, each on its own
    cursor (`ic`, `iu`, `ix`), so the interleaving of the calls does not matter. A used-up
    stream raises `IndexError`; an element that does not convert raises the conversion's
    error. Either way the cursor stays where it was and the other streams are untouched.
    """

    def __init__(self, rec):
        codes, us, x0s = rec["code"], rec["u"], rec["x0"]
        self.codes = list(codes)
        self.us = list(us)
        self.x0s = list(x0s)
        self.ic = 0
        self.iu = 0
        self.ix = 0

    def code(self, pr):
        """The next recorded category, as a plain integer; `pr` is not read."""
        v = int(_rec_next(self.codes, self.ic, "code"))
        self.ic += 1
        return v

    def u(self):
        """The next recorded uniform number, float32 of shape (1,)."""
        v = np.asarray(_rec_next(self.us, self.iu, "u"), dtype=np.float32).reshape(1)
        self.iu += 1
        return v

    def x0(self, n):
        """The next recorded block of `n` numbers, float32 of shape (1, n)."""
        v = np.asarray(_rec_next(self.x0s, self.ix, "x0"), dtype=np.float32).reshape(1, n)
        self.ix += 1
        return v


class AR2Noise:
    """Per-channel AR(2) noise rows, reproducible from `res` and `seed`.

    `res["ar"]` lists one mapping per channel with "a1" (weight of the lag-1 value), "a2"
    (weight of the lag-2 value) and "sig" (innovation scale). Channel j draws from
    `default_rng([base, j])`, base = (seed ^ 0x5A5A5A5A) mod 2**32; its first `BURN` draws
    warm the recursion up (the first two unused), draw 200 + t drives row t. Each step is
    new = (a1 * lag1 + a2 * lag2) + sig * draw, in double precision.

    `rows(t0, t1)` returns rows t0 .. t1 - 1 (float64, (t1 - t0, channels)); the same rows
    whatever windows the caller asks for. Rows grow in blocks of `BLOCK`; rows more than
    4 * `BLOCK` before a window start are released, and asking for them again raises
    `IndexError("AR2Noise: rows already released")`.
    """

    BLOCK = 1024

    def __init__(self, res, seed):
        self.ar = [(float(ch["a1"]), float(ch["a2"]), float(ch["sig"])) for ch in res["ar"]]
        base = (seed ^ 0x5A5A5A5A) % (1 << 32)
        self.rng = [np.random.default_rng([int(base), j]) for j in range(len(self.ar))]
        self.state = []
        for (a1, a2, sig), g in zip(self.ar, self.rng):
            e = (g.standard_normal(BURN) * sig).tolist()
            p1 = p2 = 0.0
            for t in range(2, BURN):
                p1, p2 = (a1 * p1 + a2 * p2) + e[t], p1
            self.state.append([p1, p2])
        self.buf = np.zeros((0, len(self.ar)), dtype=np.float64)
        self.b0 = 0

    def _grow(self, upto):
        """Append whole blocks until the buffer reaches absolute row `upto`."""
        n = self.BLOCK
        while self.b0 + len(self.buf) < upto:
            blk = np.zeros((n, len(self.ar)), dtype=np.float64)
            for j, ((a1, a2, sig), g) in enumerate(zip(self.ar, self.rng)):
                e = (g.standard_normal(n) * sig).tolist()
                p1, p2 = self.state[j]
                col = [0.0] * n
                for t in range(n):
                    p1, p2 = (a1 * p1 + a2 * p2) + e[t], p1
                    col[t] = p1
                blk[:, j] = col
                self.state[j] = [p1, p2]
            self.buf = np.concatenate([self.buf, blk], axis=0)

    def rows(self, t0, t1):
        """Rows t0 .. t1 - 1, float64 (t1 - t0, channels); releases rows far behind t0."""
        if t0 < self.b0:
            raise IndexError(_AR2_RELEASED)
        self._grow(t1)
        out = self.buf[t0 - self.b0 : t1 - self.b0].copy()
        drop = t0 - self.b0
        if drop > _AR2_KEEP_BEHIND * self.BLOCK:
            self.buf = self.buf[drop:].copy()
            self.b0 += drop
        return out


def _rec_next(seq, i, name):
    if i >= len(seq):
        raise IndexError(f"RecNoise: the recording holds no further {name!r} draw")
    return seq[i]
