"""Seed derivation and the encoder's number helpers.

Seeds: text keys become integer seeds through the first four bytes of their MD5 digest,
the same on every run and every machine. Numbers: the window normalisation of the audio
encoder and the round trip of values through half precision.
"""

import hashlib

import numpy as np

__all__ = ["_md5", "item_seed", "seed_of", "f16rt", "zscore_native"]

_EPS32 = np.float32(1e-7)


def _md5(s):
    """The first four bytes of the MD5 digest of `s` (UTF-8), read big-endian: 0 .. 2**32 - 1."""
    if not isinstance(s, str):
        raise TypeError(f"seed key must be text, not {type(s).__name__}")
    return int.from_bytes(hashlib.md5(s.encode("utf-8")).digest()[:4], "big")


def item_seed(key):
    """Seed of one text key: its digest with the top bit cleared, 0 .. 2**31 - 1."""
    return _md5(key) % 2147483648


def seed_of(tag, key):
    """Seed of a tag and a key: the digest of "tag:key", unreduced (0 .. 2**32 - 1).

    Both are formatted as text first, so numbers are accepted (1 and 2 hash "1:2").
    """
    return _md5(f"{tag}:{key}")


def f16rt(x):
    """`x` as float32, rounded to the nearest half-precision value (ties to even) and widened
    back to float32. Magnitudes of 65520 and more become infinite."""
    with np.errstate(over="ignore"):  # overflow to infinity is the rounding's own result
        return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)


def zscore_native(buf):
    """Zero-mean, unit-variance float32 copy of `buf`.

    Mean and population variance are float64 (NumPy's own summation); the inverse deviation
    1 / sqrt(var + 1e-7) is formed in float32 from the variance rounded to float32; the
    centred float64 samples are scaled by it in float64 and narrowed to float32. A constant
    buffer gives zeros: the 1e-7 floor keeps the divisor positive.
    """
    b = np.asarray(buf, dtype=np.float64)
    mean = b.mean()
    cen = b - mean
    var = (cen * cen).mean()
    inv = np.float32(1.0) / np.sqrt(np.float32(var) + _EPS32)
    return (cen * np.float64(inv)).astype(np.float32)
