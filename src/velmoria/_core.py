"""The native fixture runtime of solvane-1 avatars.

A solvane-1 avatar is one fixture file: a fixed head followed by its pictures.  Every integer is
unsigned and little-endian:

| offset | size | field |
|---|---|---|
| 0 | 4 | magic ``FIXTURE_MAGIC``: the bytes 53 4C 56 31 ("SLV1") |
| 4 | 2 | format version, 1 |
| 6 | 2 | picture count N, at least 1 |
| 8 | 4 | picture width W |
| 12 | 4 | picture height H |
| 16 | 4 | audio sample rate (16000) |
| 20 | 4 | audio samples per tick |
| 24 | N x H x W x 3 | the pictures, 8-bit BGR, row by row |

Picture 0 is the resting face; pictures 1 to N-1 are mouth shapes from closed to fully open.  A
runtime turns pushed audio into ticks of `audio_samples_per_tick` samples and answers each tick with
the mouth shape that the tick's loudness selects, measured by the registered audio encoder.

`Runtime(fixture)` also makes the runtimes of the other engines' fixtures (`velmoria._runtimes`:
solvane-2 avatars on the session runtime, mirovex-2 bundles on the renderer host process), which
answer the same calls:

| call | what it does |
|---|---|
| `push_audio(samples)` | takes 1-D float32 samples at 16 kHz (NaN counts as silence) |
| `ticks_available()` | ticks that `pull_frame` can hand out now |
| `pull_frame(-1)` | (tick, BGR picture) of the next tick; a value error "cursor past end" when none is ready |
| `tick_compose_to_size(pcm, -1, w, h)` | the next tick of the utterance's whole buffer `pcm`, its picture fitted onto a w x h canvas (aspect ratio kept, black around it), BGR |
| `get_source_frame(i)` | the resting (-1) or first (0) picture, BGR |
| `reset_stream()` | drops the utterance; audio pushed afterwards starts a new one |
| `end_utterance()` | the pushed audio is complete: its last partial tick becomes ready |
| `samples_for_chunk(n)` | samples that ticks (or chunks) 0 to n need |
| `close()` | releases the runtime |

`get_source_frame`, `ticks_available` and `samples_for_chunk` answer at once while `push_audio` or
`pull_frame` runs on another thread.  A runtime that renders in another process (mirovex-2) also
has `ticks_pending()`: the ticks of the audio it was handed whose frames have not come back yet,
which its compose call, never waiting, cannot tell from a tick that will never come.
"""

from __future__ import annotations

import collections
import os
import struct
import threading

import numpy as np

__all__ = [
    "ENGINE_ONLY",
    "EP_AUTO",
    "EP_CPU",
    "FIXTURE_MAGIC",
    "FIXTURE_VERSION",
    "HEADER",
    "Fixture",
    "Runtime",
    "register_audio_encoder",
    "audio_encoder",
    "rms_encoder",
]

ENGINE_ONLY = False
EP_AUTO = "auto"
EP_CPU = "cpu"
_EPS = (EP_AUTO, EP_CPU)
FIXTURE_MAGIC = b"SLV1"
FIXTURE_VERSION = 1
HEADER = struct.Struct("<4sHHIIII")
_MAX_SIDE = 8192
# Bytes of composed pictures a fixture keeps: a fixture has a few pictures, and composing one
# onto a large canvas costs several times more than copying it out again.
_COMPOSED_BYTES = 64 << 20

_encoder_lock = threading.Lock()
_encoder = None


def rms_encoder(samples: np.ndarray) -> float:
    """Mouth opening in [0, 1] from one tick of float samples: root mean square, full at 0.25."""
    if samples.size == 0:
        return 0.0
    x = samples.astype(np.float64, copy=False)
    level = float(np.sqrt(np.mean(x * x))) * 4.0
    return min(1.0, level) if level == level else 0.0


def register_audio_encoder(fn) -> None:
    """Install the function that turns a tick of audio into a mouth opening in [0, 1]."""
    if not callable(fn):
        raise TypeError("register_audio_encoder() needs a callable")
    global _encoder
    with _encoder_lock:
        _encoder = fn


def audio_encoder():
    """The registered audio encoder, or None."""
    return _encoder


class Fixture:
    """A loaded solvane-1 fixture file."""

    def __init__(self, path, preferred_ep=EP_AUTO, intra_op_threads=0):
        if preferred_ep not in _EPS:
            raise ValueError(f"unknown execution provider {preferred_ep!r}; use one of {_EPS}")
        if isinstance(intra_op_threads, bool) or not isinstance(intra_op_threads, int):
            raise TypeError("intra_op_threads must be an integer")
        if intra_op_threads < 0:
            raise ValueError("intra_op_threads must be 0 (automatic) or more")
        self.path = os.fspath(path)
        self.preferred_ep = preferred_ep
        self.intra_op_threads = intra_op_threads
        with open(self.path, "rb") as fh:
            head = fh.read(HEADER.size)
            if len(head) < HEADER.size or head[:4] != FIXTURE_MAGIC:
                raise ValueError(f"{self.path}: not a solvane-1 fixture file")
            magic, version, n, w, h, sr, spt = HEADER.unpack(head)
            if version != FIXTURE_VERSION:
                raise ValueError(f"{self.path}: fixture format {version} is not supported")
            if n < 1 or not (1 <= w <= _MAX_SIDE and 1 <= h <= _MAX_SIDE):
                raise ValueError(f"{self.path}: bad fixture head ({n} pictures of {w}x{h})")
            if sr < 1 or spt < 1:
                raise ValueError(f"{self.path}: bad audio geometry ({sr} Hz, {spt} samples a tick)")
            size = n * h * w * 3
            body = fh.read(size + 1)
        if len(body) != size:
            what = "truncated" if len(body) < size else "followed by stray bytes"
            raise ValueError(f"{self.path}: fixture pictures {what}")
        self.frames = np.frombuffer(body, dtype=np.uint8).reshape(n, h, w, 3)
        self.frame_count = n
        self.frame_width = w
        self.frame_height = h
        self.audio_sample_rate = sr
        self.audio_samples_per_tick = spt
        self._composed = collections.OrderedDict()  # (picture, width, height) -> canvas
        self._composed_lock = threading.Lock()

    def composed(self, index: int, width: int, height: int) -> np.ndarray:
        """Picture `index` fitted onto a width x height canvas (aspect ratio kept, black around
        it), as a new array; the canvas is kept for the next call."""
        return self._canvas((int(index), int(width), int(height))).copy()

    def prepare(self, width: int, height: int) -> None:
        """Compose the pictures onto width x height canvases ahead of use, as many as the kept
        canvases' budget holds.  The first compose of a picture costs milliseconds (scaling, and
        a fresh canvas to fill); a live session that composes on its event loop pays them here,
        while its model loads, instead of in the middle of a stream."""
        from ._runtimes import frames

        width, height = frames.output_size(width, height)
        room = max(1, _COMPOSED_BYTES // (width * height * 3))
        for index in range(min(self.frame_count, room)):
            self._canvas((index, width, height))

    def _canvas(self, key) -> np.ndarray:
        """The kept canvas of (picture, width, height), composed and kept when missing."""
        with self._composed_lock:
            canvas = self._composed.get(key)
            if canvas is not None:
                self._composed.move_to_end(key)
                return canvas
        from ._runtimes import frames

        canvas = frames.compose(self.frames[key[0]], key[1], key[2])
        with self._composed_lock:
            self._composed[key] = canvas
            total = sum(c.nbytes for c in self._composed.values())
            while total > _COMPOSED_BYTES and len(self._composed) > 1:
                total -= self._composed.popitem(last=False)[1].nbytes
        return canvas


class Runtime:
    """One audio stream over a fixture: pushed audio in, one BGR picture per tick out.

    Calls that change the stream are serialised; `get_source_frame` may run beside them.  Given the
    fixture of another engine, `Runtime(fixture)` makes that engine's runtime.
    """

    def __new__(cls, fixture, *args, **kwargs):
        other = getattr(fixture, "_runtime_type", None)
        if cls is Runtime and other is not None:
            return other(fixture, *args, **kwargs)
        return super().__new__(cls)

    def __init__(self, fixture):
        if not isinstance(fixture, Fixture):
            raise TypeError(f"Runtime() needs a Fixture, not {type(fixture).__name__}")
        enc = _encoder
        if enc is None:
            raise RuntimeError("no audio encoder registered; call register_audio_encoder() first")
        self._fx = fixture
        self._enc = enc
        self._spt = fixture.audio_samples_per_tick
        self._lock = threading.Lock()
        self._closed = False
        self._reset()

    def _reset(self) -> None:
        self._buf = bytearray()  # pushed float32 samples of the utterance
        self._cursor = 0  # next tick to hand out
        self._ccursor = 0  # next tick to compose, with the first and the last composed ticks
        self._cfirst = None
        self._clast = None

    def _live(self) -> None:
        if self._closed:
            raise RuntimeError("runtime is closed")

    def _shape(self, samples: np.ndarray) -> int:
        """The picture that a tick of audio selects."""
        n = self._fx.frame_count
        if n == 1:
            return 0
        level = float(self._enc(samples))
        level = 0.0 if not level == level else min(1.0, max(0.0, level))
        return 1 + int(round(level * (n - 2)))

    def _picture(self, samples: np.ndarray) -> np.ndarray:
        return self._fx.frames[self._shape(samples)]

    def push_audio(self, samples) -> None:
        """Append 32-bit float samples at the fixture's rate (NaN counts as silence)."""
        arr = np.asarray(samples, dtype=np.float32)
        if arr.ndim != 1:
            raise ValueError("push_audio() takes one-dimensional samples")
        arr = np.nan_to_num(arr, nan=0.0, posinf=1.0, neginf=-1.0)
        with self._lock:
            self._live()
            self._buf += arr.tobytes()

    def _ticks(self) -> int:
        return len(self._buf) // 4 // self._spt

    def ticks_available(self) -> int:
        """Ticks that can be pulled now."""
        with self._lock:
            self._live()
            return max(0, self._ticks() - self._cursor)

    def pull_frame(self, index: int = -1):
        """(tick, BGR picture) of the next tick; `index` is -1 or the next tick's number."""
        with self._lock:
            self._live()
            t = self._cursor
            if index != -1 and index != t:
                raise ValueError(f"pull_frame: tick {index} is not the next tick ({t})")
            if t >= self._ticks():
                raise ValueError(f"pull_frame: cursor past end (tick {t}, {self._ticks()} pushed)")
            lo = t * self._spt * 4
            samples = np.frombuffer(self._buf, dtype=np.float32, count=self._spt, offset=lo).copy()
            self._cursor = t + 1
        return t, self._picture(samples).copy()

    def tick_compose_to_size(self, pcm, index, width, height):
        """(tick, BGR picture at width x height) of a tick of the utterance's whole buffer `pcm`.

        The picture is fitted onto the width x height canvas with its aspect ratio kept, centred on
        black.  `index` -1 asks for the next tick.  The caller hands in the growing buffer of one
        utterance at every call and never says when a new utterance starts, so the runtime tells
        it from the buffer: one that no longer holds the first and the last composed ticks as they
        were is a new utterance, composed from tick 0.  A non-negative `index` composes that tick.
        """
        from ._runtimes import frames

        buf, width, height = frames.compose_args(pcm, width, height)
        spt = self._spt
        with self._lock:
            self._live()
            if index == -1:
                t = self._ccursor if self._continues(buf) else 0
            elif index >= 0:
                t = int(index)
            else:
                raise ValueError(f"tick_compose_to_size: bad tick index {index}")
            if (t + 1) * spt > buf.size:
                raise ValueError(f"tick_compose_to_size: cursor past end (tick {t})")
            samples = np.nan_to_num(buf[t * spt:(t + 1) * spt], nan=0.0)
            if t == 0:
                self._cfirst = samples.copy()
            self._clast = samples.copy()
            self._ccursor = t + 1
        return t, self._fx.composed(self._shape(samples), width, height)

    def _continues(self, buf: np.ndarray) -> bool:
        t, spt = self._ccursor, self._spt
        if t == 0 or self._cfirst is None or buf.size < t * spt:
            return False
        head = np.nan_to_num(buf[:spt], nan=0.0)
        last = np.nan_to_num(buf[(t - 1) * spt:t * spt], nan=0.0)
        return np.array_equal(head, self._cfirst) and np.array_equal(last, self._clast)

    def get_source_frame(self, index: int):
        """The resting picture (-1) or picture `index` of the fixture (0 is the first one)."""
        frames = self._fx.frames
        if index == -1:
            return frames[0].copy()
        if not 0 <= index < len(frames):
            raise IndexError(f"get_source_frame: no picture {index} (fixture has {len(frames)})")
        return frames[index].copy()

    def reset_stream(self) -> None:
        """Drop the utterance's audio and ticks; audio pushed afterwards starts a new one."""
        with self._lock:
            self._live()
            self._reset()

    def end_utterance(self) -> None:
        """The pushed audio is complete: pad the last partial tick with silence."""
        with self._lock:
            self._live()
            part = (len(self._buf) // 4) % self._spt
            if part:
                self._buf += bytes((self._spt - part) * 4)

    def samples_for_chunk(self, n: int) -> int:
        """Samples that ticks 0 to `n` need."""
        if n < 0:
            raise ValueError("samples_for_chunk: n must be 0 or more")
        return (int(n) + 1) * self._spt

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._buf = bytearray()
