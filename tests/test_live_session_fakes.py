"""A small native runtime stand-in and helpers for the live session's own tests.

`Runtime` keeps the contract the session relies on and records every call with the thread it ran
on; `gate` (a threading.Event) holds `push_audio` or `pull_frame` on the engine thread until it is
set, so a test can act while an engine call is in progress.  `session(...)` builds an `AsyncAvatar`
on it without a model file.  No test is collected from this module.
"""

from __future__ import annotations

import asyncio
import threading
import time

import numpy as np

from velmoria._avatar import AsyncAvatar


class Fixture:
    def __init__(self, spt=640, sr=16000, width=8, height=6):
        self.audio_samples_per_tick = spt
        self.audio_sample_rate = sr
        self.frame_width = width
        self.frame_height = height


class Runtime:
    """Pushed samples become ticks of `spt`; each speech picture carries its tick number + 1 in
    pixel (0, 0, 0); the resting picture has 99 in channel 2."""

    def __init__(self, fx=None, *, spt=None, gate=None, gate_on=("push_audio",), close_error=None):
        fx = fx or Fixture()
        self.fx = fx
        self.spt = int(spt or fx.audio_samples_per_tick)
        self.w, self.h = fx.frame_width, fx.frame_height
        self.gate = gate
        self.gate_on = gate_on
        self.close_error = close_error
        self.calls = []  # (name, thread name)
        self.busy = 0  # engine calls in progress
        self.overlaps = []  # calls made while an engine call was in progress
        self.closed = 0
        self.n = 0
        self.cursor = 0
        self.ccursor = 0
        self.lock = threading.Lock()

    def _log(self, name):
        self.calls.append((name, threading.current_thread().name))
        if self.busy and name in ("reset_stream", "close"):
            self.overlaps.append(name)

    def threads(self, name):
        return {t for n, t in self.calls if n == name}

    def names(self):
        return [n for n, _ in self.calls]

    def _engine_call(self, name):
        self._log(name)
        self.busy += 1
        try:
            if self.gate is not None and name in self.gate_on:
                assert self.gate.wait(10.0), "gate never opened"
        finally:
            self.busy -= 1

    def picture(self, t, w=None, h=None):
        img = np.zeros((h or self.h, w or self.w, 3), np.uint8)
        img[..., 0] = (t + 1) % 256
        return img

    # engine thread
    def push_audio(self, samples):
        self._engine_call("push_audio")
        with self.lock:
            self.n += int(np.asarray(samples).size)

    def pull_frame(self, index=-1):
        self._engine_call("pull_frame")
        with self.lock:
            if self.cursor >= self.n // self.spt:
                raise ValueError(f"pull_frame: cursor past end (tick {self.cursor})")
            t = self.cursor
            self.cursor += 1
        return t, self.picture(t)

    def end_utterance(self):
        self._engine_call("end_utterance")
        with self.lock:
            part = self.n % self.spt
            if part:
                self.n += self.spt - part

    # event-loop thread
    def ticks_available(self):
        self._log("ticks_available")
        with self.lock:
            return max(0, self.n // self.spt - self.cursor)

    def tick_compose_to_size(self, pcm, index, width, height):
        self._log("tick_compose_to_size")
        t = self.ccursor
        if (t + 1) * self.spt > len(pcm):
            raise ValueError(f"tick_compose_to_size: cursor past end (tick {t})")
        self.ccursor += 1
        return t, self.picture(t, width, height)

    def get_source_frame(self, index):
        self._log("get_source_frame")
        img = np.zeros((self.h, self.w, 3), np.uint8)
        img[..., 2] = 99
        return img

    def reset_stream(self):
        self._log("reset_stream")
        self.n = self.cursor = self.ccursor = 0

    def samples_for_chunk(self, n):
        return (n + 1) * self.spt

    def close(self):
        self._log("close")
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error


def session(rt=None, *, engine_id="solvane1", output_size=None, cls=AsyncAvatar, **kw):
    """An `AsyncAvatar` loaded with a fake runtime (call inside a running event loop)."""
    av = cls(output_size=output_size, **kw)
    rt = rt or Runtime()
    av._fixture = rt.fx
    av._runtime = rt
    av._engine_id = engine_id
    return av


def run(coro, timeout=10.0):
    """Run `coro` on a fresh event loop, bounded in time."""
    async def main():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(main())


def items(q):
    """Every item now on the asyncio queue `q`, taken without waiting."""
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except asyncio.QueueEmpty:
            return out


def pcm16(n, seed=0, amp=0.5):
    """`n` samples of 16-bit noise."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(-amp, amp, n) * 32767).astype(np.int16)


async def until(pred, timeout=5.0, step=0.005):
    """Wait on the event loop until `pred()` holds."""
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(step)
