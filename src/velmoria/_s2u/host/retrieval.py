"""Bank retrieval: the identity bank entry nearest each query key, with hysteresis."""

import numpy as np

__all__ = ["Retr", "_hold_nearest"]


class Retr:
    """Chooses, per query row, the entry of an identity's retrieval bank nearest to it.

    `Retr(idn, hyst=0.85)` reads the identity's `bank_key` (N, d), `bank_proj` (d, d') and
    `bank_mu` (d) (both none, or both present), and `bank_sd` (one value, d' values or
    (N, d')) once. Keys and queries are compared after the projection (x - mu) @ proj, in
    the distance ||(q - k) / sd||. A dimension whose `bank_sd` is 0 carries no scale and is
    left out of the distance (for the entries it is 0 for). `hyst` must be positive;
    anything else raises `ValueError`.

    Calling the object with keys (T, d) returns T int64 entry indices: the nearest entry
    (lowest index on a tie), except that the entry chosen for the row before stays chosen
    while its distance is at most the best distance divided by `hyst`. The last choice
    (`prev`) carries over to the next call.
    """

    def __init__(self, idn, hyst=0.85):
        hyst = float(hyst)
        if not hyst > 0:
            raise ValueError(f"Retr: hyst must be positive, not {hyst!r}")
        self.Kb = idn.bank_key
        self.proj = idn.bank_proj
        self.mu = idn.bank_mu
        if self.proj is not None:
            self.Kb = (self.Kb - self.mu) @ self.proj
        self.sd = idn.bank_sd
        self.hyst = hyst
        self.prev = None
        # Division by an infinite scale gives 0 exactly: a zero-scale dimension then adds
        # nothing to the sum, while every other term is divided as it stands.
        sd = np.asarray(self.sd, dtype=np.float64)
        self._sdq = np.where(sd == 0, np.inf, sd)[np.newaxis]

    def __call__(self, keys):
        Q = np.asarray(keys, dtype=np.float64)
        if self.proj is not None:
            Q = (Q - self.mu) @ self.proj
        r = (Q[:, np.newaxis, :] - self.Kb[np.newaxis, :, :]) / self._sdq
        D = np.sqrt(np.add.reduce(r * r, axis=-1))
        T = len(D)
        out = np.empty(T, dtype=np.int64)
        if T == 0:
            return out
        chosen = _hold_nearest(D, self.prev, self.hyst)
        out[:] = chosen
        self.prev = chosen[-1]
        return out


def _hold_nearest(D, prev, factor):
    """Per row of the distances `D` (T x N), the nearest column (the lowest on a tie), except
    that the column chosen for the row before stays chosen while its distance is at most the
    nearest one's divided by `factor`. `prev` is the choice before the first row (None: none).
    Returns the T choices as a list of integers."""
    best = np.argmin(D, axis=1)
    nearest = D[np.arange(len(best)), best].tolist()
    out = best.tolist()
    for t, b in enumerate(out):
        if prev is not None and D[t, prev] <= nearest[t] / factor:
            out[t] = b = prev
        prev = b
    return out
