"""A scriptable native runtime and helpers for the live session's frame-production tests.

`FakeRuntime` keeps the runtime contract the session relies on (push, count, pull, compose, rest,
reset, end) and records every call with the thread it ran on; its pictures name their tick, so a
test can tell which picture came out where.  No test is collected from this module.
"""

from __future__ import annotations

import asyncio
import threading
import time

import numpy as np


def tick_of(picture) -> int:
    """The tick number a fake speech picture stands for."""
    p = np.asarray(picture)
    return int(p[0, 0, 0]) + 256 * int(p[0, 0, 1]) - 1


def is_rest(frame) -> bool:
    """A frame that shows the fake runtime's resting picture."""
    img = getattr(frame, "bgr_image", None)
    return img is not None and int(np.asarray(img)[0, 0, 2]) == 99


class FakeFixture:
    def __init__(self, spt=640, sr=16000, width=8, height=6):
        self.audio_samples_per_tick = spt
        self.audio_sample_rate = sr
        self.frame_width = width
        self.frame_height = height


class FakeRuntime:
    """Pushed samples become ticks of `spt`; `lag` holds back that many whole ticks until
    `end_utterance` (a model that needs look-ahead); `ready_per_s`, when set, releases the held
    ticks one by one at that rate after `end_utterance`."""

    def __init__(self, spt=640, *, width=8, height=6, lag=0, rest=True, push_delay=0.0,
                 on_push=None, pull_error=None, compose_error=None, end_error=None,
                 ready_per_s=None, samples_for_chunk=None):
        self.spt = spt
        self.width, self.height = width, height
        self.lag = lag
        self.rest = None
        if rest:
            self.rest = np.zeros((height, width, 3), np.uint8)
            self.rest[..., 2] = 99  # speech pictures keep channel 2 at 0
        self.push_delay = push_delay
        self.on_push = on_push
        self.pull_error = pull_error
        self.compose_error = compose_error
        self.end_error = end_error
        self.ready_per_s = ready_per_s
        if samples_for_chunk is not None:
            self.samples_for_chunk = samples_for_chunk
        self.calls = []  # (name, thread name, detail)
        self.pushes = []  # sizes of the pushes
        self.pushed = []  # the pushed arrays, copied
        self._lock = threading.Lock()
        self.reset_stream(record=False)

    def _log(self, name, detail=None):
        self.calls.append((name, threading.current_thread().name, detail))

    def names(self):
        return [c[0] for c in self.calls]

    def picture(self, t, w=None, h=None):
        img = np.zeros((h or self.height, w or self.width, 3), np.uint8)
        img[..., 0] = (t + 1) % 256
        img[..., 1] = (t + 1) // 256
        return img

    def _ticks(self):
        whole = self.n // self.spt
        if not self.ended:
            return max(0, whole - self.lag)
        if self.ready_per_s is None:
            return whole
        held = max(0, whole - self.lag)
        extra = int((time.monotonic() - self.t_end) * self.ready_per_s)
        return min(whole, held + extra)

    # -- engine-thread calls
    def push_audio(self, samples):
        arr = np.asarray(samples)
        assert arr.dtype == np.float32 and arr.ndim == 1 and arr.flags.c_contiguous
        self._log("push_audio", arr.size)
        self.pushes.append(arr.size)
        self.pushed.append(arr.copy())
        if self.push_delay:
            time.sleep(self.push_delay)
        with self._lock:
            self.n += arr.size
        if self.on_push is not None:
            self.on_push(self, arr)

    def pull_frame(self, index=-1):
        self._log("pull_frame", index)
        if self.pull_error is not None:
            raise self.pull_error
        with self._lock:
            if self.cursor >= self._ticks():
                raise ValueError(f"pull_frame: cursor past end (tick {self.cursor})")
            t = self.cursor
            self.cursor += 1
        return t, self.picture(t)

    def end_utterance(self):
        self._log("end_utterance")
        if self.end_error is not None:
            raise self.end_error
        with self._lock:
            part = self.n % self.spt
            if part:
                self.n += self.spt - part
            self.ended = True
            self.t_end = time.monotonic()

    # -- event-loop calls
    def ticks_available(self):
        self._log("ticks_available")
        with self._lock:
            return max(0, self._ticks() - self.cursor)

    def tick_compose_to_size(self, pcm, index, width, height):
        self._log("tick_compose_to_size", (len(pcm), index, width, height))
        if self.compose_error is not None:
            raise self.compose_error
        pcm = np.asarray(pcm)
        spt = self.spt
        t = self.ccursor
        # a buffer that no longer starts with the first composed tick is a new utterance
        if t and (len(pcm) < spt or not np.array_equal(pcm[:spt], self.cfirst)):
            t = 0
        if (t + 1) * spt > len(pcm):
            raise ValueError(f"tick_compose_to_size: cursor past end (tick {t})")
        if t == 0:
            self.cfirst = pcm[:spt].copy()
        self.ccursor = t + 1
        return t, self.picture(t, width, height)

    def get_source_frame(self, index):
        self._log("get_source_frame", index)
        if isinstance(self.rest, BaseException):
            raise self.rest
        return self.rest

    def reset_stream(self, record=True):
        if record:
            self._log("reset_stream")
        self.n = 0
        self.cursor = 0
        self.ccursor = 0
        self.cfirst = None
        self.ended = False
        self.t_end = None

    def close(self):
        self._log("close")


def run(coro, timeout=10.0):
    """Run `coro` on a fresh event loop, bounded in time."""
    async def main():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(main())


def drain(q):
    """Every item now on the asyncio queue `q`, taken without waiting."""
    items = []
    while True:
        try:
            items.append(q.get_nowait())
        except asyncio.QueueEmpty:
            return items


def pcm16(n, seed=0, amp=0.5):
    """`n` samples of 16-bit noise."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(-amp, amp, n) * 32767).astype(np.int16)


def make_session(rt, *, engine_id="solvane1", output_size=None, output_buffer_size=6,
                 fixture=None, fresh=None):
    """A session on the fake runtime `rt`: its fixture, runtime and engine id set as model loading
    would.  `fresh` (for streams that are not second-generation) makes each refreshed runtime;
    by default a new `FakeRuntime` like `rt`.  The runtimes made are listed in `session.made`."""
    from velmoria._avatar import AsyncAvatar

    s = AsyncAvatar(output_size=output_size, output_buffer_size=output_buffer_size)
    s._fixture = fixture or FakeFixture(rt.spt)
    s._runtime = rt
    s._engine_id = engine_id
    s.made = []
    from velmoria import is_v2_engine
    if not is_v2_engine(engine_id):
        def _fresh(fx, _s=s):
            new = fresh() if fresh is not None else FakeRuntime(rt.spt, lag=rt.lag)
            _s.made.append(new)
            return new
        s._fresh_runtime = _fresh
    return s


def close_session(s):
    """Retire the session's engine thread."""
    ex = getattr(s, "_engine_executor", None)
    s._engine_executor = None
    if ex is not None:
        ex.shutdown(wait=True)
