"""A scriptable native runtime and helpers for the live session's tests.

`FakeRuntime` keeps the runtime contract the session relies on (push, count, pull, compose, rest,
reset, end, close) and records every call with the thread it ran on.  Its speech pictures name
their tick (tick + 1 in pixel (0, 0, 0), the high byte in channel 1); its resting picture has 99
in channel 2.  `gate` (a threading.Event) holds the engine-thread calls named in `gate_on` until
it is set, so a test can act while an engine call is in progress.

`session(...)` builds an `AsyncAvatar` on a fake runtime as model loading would; `make_session`
also makes every refreshed runtime a fake (listed in `session.made`); `pull_all(rt)` pulls every
frame a real runtime has ready; `read_again` reads run() as a voice agent does; `converse` speaks
utterances into a session and `check_carried` checks that their frames carry them back whole.
`bare()` is a session whose output queue a test fills itself with `frame(...)` records, to drive
the iterators of run() through exact interleavings.  No test is collected from this module.
"""

from __future__ import annotations

import asyncio
import threading
import time

import numpy as np

from velmoria._avatar import AsyncAvatar
from velmoria._models import AudioChunk, VideoFrame

GUARD_S = 2.0  # against a hang only


def tick_of(picture) -> int:
    """The tick number a fake speech picture stands for."""
    p = np.asarray(picture)
    return int(p[0, 0, 0]) + 256 * int(p[0, 0, 1]) - 1


def is_rest(frame) -> bool:
    """A frame that shows the fake runtime's resting picture."""
    img = getattr(frame, "bgr_image", None)
    return img is not None and int(np.asarray(img)[0, 0, 2]) == 99


class Fixture:
    def __init__(self, spt=640, sr=16000, width=8, height=6):
        self.audio_samples_per_tick = spt
        self.audio_sample_rate = sr
        self.frame_width = width
        self.frame_height = height


class FakeRuntime:
    """Pushed samples become ticks of `spt` (default: the fixture's, else 640); pictures are
    `width` x `height` (the fixture's when one is given).

    `lag` holds back that many whole ticks until `end_utterance` (a model that needs look-ahead);
    `ready_per_s`, when set, releases the held ticks one by one at that rate after
    `end_utterance`.  `rest=False` gives no resting picture; `*_error` makes that call raise;
    `samples_for_chunk`, when given, is the runtime's call of that name (without it the runtime
    has none).
    """

    def __init__(self, spt=None, *, fx=None, width=8, height=6, lag=0, rest=True, push_delay=0.0,
                 on_push=None, pull_error=None, compose_error=None, end_error=None, close_error=None,
                 ready_per_s=None, samples_for_chunk=None, gate=None, gate_on=("push_audio",)):
        if fx is None:
            fx = Fixture(spt or 640, width=width, height=height)
        self.fx = fx
        self.spt = int(spt or fx.audio_samples_per_tick)
        self.width, self.height = fx.frame_width, fx.frame_height
        self.lag = lag
        self.rest = None
        if rest:
            self.rest = np.zeros((self.height, self.width, 3), np.uint8)
            self.rest[..., 2] = 99  # speech pictures keep channel 2 at 0
        self.push_delay = push_delay
        self.on_push = on_push
        self.pull_error = pull_error
        self.compose_error = compose_error
        self.end_error = end_error
        self.close_error = close_error
        self.ready_per_s = ready_per_s
        if samples_for_chunk is not None:
            self.samples_for_chunk = samples_for_chunk
        self.gate = gate
        self.gate_on = gate_on
        self.calls = []  # (name, thread name, detail)
        self.pushes = []  # sizes of the pushes
        self.pushed = []  # the pushed arrays, copied
        self.busy = 0  # engine calls in progress
        self.overlaps = []  # calls made while an engine call was in progress
        self.closed = 0
        self._lock = threading.Lock()
        self.reset_stream(record=False)

    def _log(self, name, detail=None):
        self.calls.append((name, threading.current_thread().name, detail))
        if self.busy and name in ("reset_stream", "close"):
            self.overlaps.append(name)

    def _engine_call(self, name, detail=None):
        self._log(name, detail)
        self.busy += 1
        try:
            if self.gate is not None and name in self.gate_on:
                assert self.gate.wait(10.0), "gate never opened"
        finally:
            self.busy -= 1

    def names(self):
        return [c[0] for c in self.calls]

    def threads(self, name):
        return {c[1] for c in self.calls if c[0] == name}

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
        self._engine_call("push_audio", arr.size)
        self.pushes.append(arr.size)
        self.pushed.append(arr.copy())
        if self.push_delay:
            time.sleep(self.push_delay)
        with self._lock:
            self.n += arr.size
        if self.on_push is not None:
            self.on_push(self, arr)

    def pull_frame(self, index=-1):
        self._engine_call("pull_frame", index)
        if self.pull_error is not None:
            raise self.pull_error
        with self._lock:
            if self.cursor >= self._ticks():
                raise ValueError(f"pull_frame: cursor past end (tick {self.cursor})")
            t = self.cursor
            self.cursor += 1
        return t, self.picture(t)

    def end_utterance(self):
        self._engine_call("end_utterance")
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
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error


def session(rt=None, *, engine_id="solvane1", output_size=None, cls=AsyncAvatar, **kw):
    """An `AsyncAvatar` on the fake runtime `rt` (a new one when None): its fixture, runtime and
    engine id set as model loading would (call inside a running event loop)."""
    av = cls(output_size=output_size, **kw)
    rt = rt or FakeRuntime()
    av._fixture = rt.fx
    av._runtime = rt
    av._engine_id = engine_id
    return av


def make_session(rt, *, engine_id="solvane1", output_size=None, output_buffer_size=6,
                 fixture=None, fresh=None):
    """`session(rt, ...)` whose refreshed runtimes (on streams that are not second-generation) are
    fakes too: `fresh()` makes each, by default a new `FakeRuntime` like `rt`.  The runtimes made
    are listed in `session.made`."""
    from velmoria import is_v2_engine

    s = session(rt, engine_id=engine_id, output_size=output_size,
                output_buffer_size=output_buffer_size)
    if fixture is not None:
        s._fixture = fixture
    s.made = []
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


def run(coro, timeout=10.0):
    """Run `coro` on a fresh event loop, bounded in time."""
    async def main():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(main())


async def collect(av, got):
    """Append every frame of `av.run()` to `got` until the iteration ends; its errors are raised."""
    async for f in av.run():
        got.append(f)


async def read_again(av, got, errors, pause=0.03):
    """A voice agent's reader: append the frames of `av.run()` to `got` and ask run() again
    `pause` seconds after each iterator ends, until cancelled; an iterator's error goes to
    `errors`."""
    while True:
        try:
            async for f in av.run():
                got.append(f)
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)
        await asyncio.sleep(pause)


def drain(q):
    """Every item now on the asyncio queue `q`, taken without waiting."""
    items = []
    while True:
        try:
            items.append(q.get_nowait())
        except asyncio.QueueEmpty:
            return items


def pull_all(rt):
    """Every frame the native runtime `rt` has ready, pulled until its cursor is past the end."""
    out = []
    while True:
        try:
            out.append(rt.pull_frame(-1))
        except ValueError as e:
            assert "cursor past end" in str(e)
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


async def heartbeat(beats, period):
    """Note the monotonic time in `beats` every `period` seconds until cancelled: the longest gap
    tells how long the event loop was held."""
    while True:
        beats.append(time.monotonic())
        await asyncio.sleep(period)


# -- real sessions: speech pushed and the frames that carry it back --------------------------------

def is_speech(frame):
    """A frame of an utterance (the session's own resting and held frames carry no message id)."""
    return (frame.source_message_id is not None and frame.bgr_image is not None
            and frame.audio_chunk is not None)


async def converse(avatar, utterances, *, chunk=320, pace=0.0, timeout=60.0):
    """Push each utterance in chunks of `chunk` samples (its last chunk flagged) while iterating
    run(); returns, per utterance, the frames that belong to it, in order."""
    per = [[] for _ in utterances]
    ids = {}

    async def push():
        for u, pcm in enumerate(utterances):
            for i in range(0, len(pcm), chunk):
                last = i + chunk >= len(pcm)
                await avatar.push_audio(pcm[i:i + chunk].tobytes(), 16000, last_chunk=last)
                if pace:
                    await asyncio.sleep(pace)

    async def read():
        done = 0
        async for frame in avatar.run():
            mid = frame.source_message_id
            if mid is None:
                continue
            u = ids.setdefault(mid, len(ids))
            per[u].append(frame)
            if frame.end_of_speech:
                done += 1
                if done == len(utterances):
                    return

    pusher = asyncio.ensure_future(push())
    try:
        await asyncio.wait_for(read(), timeout)
        await pusher
    finally:
        pusher.cancel()
    return per


def check_carried(per, utterances, spt, size=None):
    """Every pushed sample comes back in order, then at most the rest of the last tick in zeros;
    frames count from 0 in each utterance, one picture per tick."""
    assert len(per) == len(utterances)
    for frames, pcm in zip(per, utterances):
        speech_frames = [f for f in frames if is_speech(f)]
        assert [f.frame_index for f in speech_frames] == list(range(len(speech_frames)))
        assert len(speech_frames) == -(-pcm.size // spt)
        carried = np.concatenate([f.audio_chunk.data for f in speech_frames])
        assert carried.dtype == np.int16 and all(f.audio_chunk.sample_rate == 16000
                                                 for f in speech_frames)
        np.testing.assert_array_equal(carried[:pcm.size], pcm)
        assert not carried[pcm.size:].any()
        ends = [f for f in frames if f.end_of_speech]
        assert len(ends) == 1 and ends[0] is frames[-1]
        for f in speech_frames:
            img = f.bgr_image
            assert img.dtype == np.uint8 and img.ndim == 3 and img.shape[2] == 3
            if size is not None:
                assert img.shape[:2] == (size[1], size[0])


# -- a bare output path: iterators of run() on items the test queues ------------------------------

def frame(i, *, eos=False, mid="m"):
    """A frame of tick `i` of the utterance `mid`: a 2 x 2 picture and 640 samples, both valued
    `i`."""
    return VideoFrame(bgr_image=np.full((2, 2, 3), i % 256, np.uint8),
                      audio_chunk=AudioChunk(data=np.full(640, i, np.int16), sample_rate=16000),
                      frame_index=i, source_message_id=mid, end_of_speech=eos)


def kind(f):
    """"av" for a whole frame, "v" for a voice-only one, "p" for a picture-only one, else "-"."""
    return ("av" if f.bgr_image is not None and f.audio_chunk is not None
            else "v" if f.audio_chunk is not None else "p" if f.bgr_image is not None else "-")


def seen(frames):
    return [(kind(f), f.frame_index, f.end_of_speech) for f in frames]


async def nxt(it):
    return await asyncio.wait_for(it.__anext__(), GUARD_S)


async def rest(it):
    """What `it` yields until it ends, read with a hang guard."""
    got = []
    try:
        while True:
            got.append(await nxt(it))
    except StopAsyncIteration:
        return got


def waiting(av):
    """Reads waiting on the session's output queue."""
    return sum(not g.done() for g in av._out_queue._getters)


def bare():
    """A session that counts as streaming, whose output queue the test fills itself, synced to a
    sink that holds `av.held_s` seconds of voice."""
    av = session()
    av._running = True
    av.held_s = 0.1
    av.sync_to(lambda: av.held_s)
    return av


def queue(av, *items):
    for it in items:
        av._out_queue.put_nowait(it)
