"""What the live runtimes share: pictures composed to the output size, BGR order, clean samples,
and the test that tells whether a compose buffer continues the utterance composed so far.

The per-pixel and per-sample loops run in C++ (`_frames`); this module checks arguments.
"""

from __future__ import annotations

import numpy as np

from . import _frames

__all__ = [
    "MAX_SIDE", "output_size", "compose_args", "compose", "to_bgr", "frozen", "source_frame", "samples_arg",
    "to_pcm16", "deferred_end", "ComposeTrack",
]

MAX_SIDE = _frames.MAX_SIDE


def output_size(width, height) -> tuple[int, int]:
    """(width, height) as integers; a size no picture can have is a value error."""
    w, h = int(width), int(height)
    if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
        raise ValueError(f"tick_compose_to_size: bad output size {w}x{h}")
    return w, h


def compose_args(pcm, width, height) -> tuple[np.ndarray, int, int]:
    """The arguments of a `tick_compose_to_size` call checked: (the buffer as float32, width,
    height)."""
    w, h = output_size(width, height)
    buf = np.asarray(pcm, dtype=np.float32)
    if buf.ndim != 1:
        raise ValueError("tick_compose_to_size() takes one-dimensional samples")
    return buf, w, h


def compose(picture, width: int, height: int, *, swap_rb: bool = False) -> np.ndarray:
    """A new width x height canvas with `picture` scaled to fit (aspect ratio kept), centred on
    black; `swap_rb` turns RGB into BGR on the way."""
    return _frames.compose(picture, width, height, swap_rb)


def to_bgr(rgb) -> np.ndarray:
    """A new contiguous BGR copy of an RGB picture."""
    return _frames.swap_rb(rgb)


def frozen(picture: np.ndarray) -> np.ndarray:
    """`picture` marked read-only: one picture handed to many callers, none of whom may change it."""
    picture.setflags(write=False)
    return picture


def source_frame(fixture, index: int) -> np.ndarray:
    """`get_source_frame` of a runtime whose fixture has only its resting (-1) and first (0)
    pictures."""
    if index == -1:
        return fixture.resting_frame
    if index == 0:
        return fixture.first_frame
    raise IndexError(f"get_source_frame: no picture {index} (-1 is the resting one, 0 the first)")


def samples_arg(samples, what: str) -> np.ndarray:
    """A new contiguous float32 copy of one-dimensional samples, NaN as 0 and infinities as +-1."""
    arr = np.asarray(samples)
    if arr.dtype != np.float32:
        arr = arr.astype(np.float32)
    if arr.ndim != 1:
        raise ValueError(f"{what}() takes one-dimensional samples")
    return _frames.clean_f32(arr)


def to_pcm16(samples: np.ndarray) -> bytes:
    """16-bit little-endian PCM of clean float32 samples: clipped to [-1, 1], times 32767,
    rounded; a sample s that became s / 32767 comes back as s."""
    return _frames.f32_to_pcm16(samples)


def deferred_end(composing, ended, fed):
    """When an `end_utterance` takes effect: None (now), "this" (after the audio that the compose
    path hands in next for the utterance it composes) or "next" (after the next audio handed in,
    whatever utterance it starts).

    The compose path hands the rest of an utterance in with its next call, and a short utterance
    may end before any of it was handed in: then the end follows that audio, not the other way
    round. An end that finds the composed utterance already ended (`ended`), or no audio at all
    (`fed` false), is the end of the next utterance handed in. `composing`: the stream is fed by
    the compose path.
    """
    if composing:
        return "next" if ended else "this"
    if not fed:
        return "next"
    return None


class ComposeTrack:
    """Tells a compose buffer that continues the utterance taken so far from a new one.

    The compose path is handed the utterance's whole buffer at every call and is never told when
    a new utterance starts. A buffer continues the utterance when it holds at least the samples
    taken so far and its first tick and the last tick taken are as they were; anything else is a
    new utterance. Once the utterance's end has taken effect (`ended`) it cannot grow: a longer
    buffer is a new utterance however it begins.
    """

    def __init__(self, spt: int):
        self._spt = int(spt)
        self.clear()

    def clear(self) -> None:
        self.seen = 0  # samples of the utterance taken so far
        self.ended = False  # its end has taken effect
        self._head = None
        self._tail = None

    def continues(self, buf: np.ndarray) -> bool:
        n = self.seen
        if n == 0 or buf.size < n or (self.ended and buf.size > n):
            return False
        head, tail = self._head, self._tail
        return (np.array_equal(buf[:head.size], head, equal_nan=True)
                and np.array_equal(buf[n - tail.size:n], tail, equal_nan=True))

    def note(self, buf: np.ndarray, upto: int) -> None:
        """The first `upto` samples of `buf` are taken."""
        spt = self._spt
        if self._head is None or self._head.size < spt:
            self._head = np.array(buf[:min(spt, upto)], dtype=np.float32)
        self._tail = np.array(buf[max(0, upto - spt):upto], dtype=np.float32)
        self.seen = int(upto)
