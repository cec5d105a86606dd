"""Mirovex-2 bundles as a runtime of the live session, rendered by the renderer host process.

The renderer does not run in the session's process: LiteRT's Python runner holds the interpreter
lock for about 30 ms per decoder batch, which would stall the session's event loop by as much.
The runtime starts the host (``reelhost_stream render-stream <bundle>``) through the mirovex-2
front-end, writes the session's audio to it as protocol records and keeps the frame records that
come back until the session pulls them, as BGR.

Stream bookkeeping. The host answers its input in order, and what it answers is fixed by that
input: an audio record renders every chunk whose audio it completes, a flush renders the chunks
left up to the end of the audio and then writes its marker, a reset starts the stream afresh. The
runtime runs the renderer's own chunk schedule over the sample counts it sends, so it knows for
every word how many frame records will answer it, and queues that expectation in sending order.
Record n is the picture of tick n (the first chunk shows its first picture twice, which keeps the
records in step with the audio); the records that a flush renders past the end of the audio
belong to no tick and are dropped as they come.
The reader thread files each record under the stream (epoch) whose input asked for it; records of
a stream that has since been reset are dropped as they arrive, and a record or marker that no
expectation accounts for puts the runtime out of service with an error instead of a hang.

Threads: the front-end's reader threads take records off the host's pipes; "velmoria-m2-frames"
files them; "velmoria-m2-writer" writes the queued words, so no caller waits on a full pipe.
`push_audio` and `end_utterance` wait for the frames their words will bring; every other call
answers at once. The compose path never waits: it sends the new audio and takes what has come
back, and `ticks_pending` tells how many ticks of the audio sent are still to come. A wait, or a
compose call or count that finds the host owing frames, gives up when the host has sent nothing
for the front-end's stall limit: the host is then ended and every later call fails at once.

Closing ends the host first (the front-end's close: its input closed, then SIGTERM and SIGKILL
after its time-outs), so a call that waits for frames, or the writer waiting for room in the
host's input, is released before anything waits on them; then the threads are joined.
"""

from __future__ import annotations

import collections
import os
import queue
import struct
import threading
import time
import weakref

from . import frames

__all__ = ["Mirovex2Fixture", "Mirovex2Runtime"]

# How often a waiting call looks at the clock while nothing arrives.
_POLL_S = 0.25
# Seconds a close waits for each of the runtime's threads once the host has ended.
_JOIN_S = 5.0


def _front_end():
    from .._mirovex2 import engine

    return engine


def _renderer():
    from .._mirovex2._host.render import Renderer

    return Renderer


def _engine_failed(message, detail=None):
    from .._session import EngineFailed

    return EngineFailed(message, detail)


def _fresh(err):
    """A new copy of a stored engine error to raise: raising the stored one again would keep
    every frame it passes through (and the runtime with them) alive for as long as it is held."""
    from .._session import EngineFailed

    if type(err) is EngineFailed:
        return EngineFailed(err.args[0] if err.args else "", err.detail)
    return err.with_traceback(None)


class _Expect:
    """What the host owes for one word: `records` frame records (None: as many as come before the
    marker), then a marker when `mark`; the first `keep` of them are kept (None: all); `got`
    counts the records filed so far."""

    __slots__ = ("epoch", "records", "mark", "keep", "got")

    def __init__(self, epoch, records, mark, keep=None):
        self.epoch = epoch
        self.records = records
        self.mark = mark
        self.keep = keep
        self.got = 0


class _Schedule:
    """The renderer's chunk schedule over the samples fed since the last reset.

    `ready_chunks` and `flush_chunks` of the renderer run on this object: instead of rendering a
    chunk, it counts the frame records that the chunk yields.
    """

    def __init__(self, chunk0_frames, chunk_frames):
        self._frames = (int(chunk0_frames), int(chunk_frames))
        self._need = _renderer()._need
        self.reset()

    def reset(self):
        self.fed_samples = 0
        self.ci = 0

    def _render_while(self, more):
        n = 0
        while more():
            n += self._frames[0] if self.ci == 0 else self._frames[1]
            self.ci += 1
        return n

    def feed(self, n: int) -> int:
        """Records that `n` more samples bring."""
        self.fed_samples += int(n)
        return _renderer().ready_chunks(self)

    def flush(self) -> int:
        """Records that a flush brings (before its marker)."""
        return _renderer().flush_chunks(self)


class _HostStream:
    """The host process and one stream on it; every method is safe from any thread."""

    def __init__(self, bundle, chunk0_frames=None, threads=None):
        front = _front_end()
        self._front = front
        # Starts the host (its interpreters on `threads` threads; None: the host's choice) and
        # reads its READY line.
        eng = front.Mirovex2Engine(bundle, threads=threads)
        self._eng = eng
        self.fps = int(eng.frames_per_second)
        self.shape = tuple(eng.frame_shape)
        self.spt = 16000 // self.fps
        self._cond = threading.Condition()
        self._expect = collections.deque()
        self._epoch = 0
        # Frames of the current stream not yet taken: (RGB picture, (size, BGR canvas) or None).
        self._records = collections.deque()
        self._compose_size = None  # (width, height) of the last compose call
        self._next = 0  # index of the next tick to take
        self._arrived = 0  # records filed for the current stream
        self._promised = 0  # records the current stream's input will bring and that are kept
        self._marks = 0  # flush markers of the current stream read
        self._flushes = 0  # flushes sent in the current stream
        self._dirty = False  # input sent since the last reset
        # An end of utterance that waits for the utterance's audio: None, "this" (the utterance
        # being composed, if its buffer comes again) or "next" (the next audio handed in).
        self._end_due = None
        self._beat = 0  # records and markers read, for the stall test
        # When the host last showed it works while owing something: the last record or marker
        # read, or the word that made it owe something after it owed nothing.
        self._heard = time.monotonic()
        self._last = (None, None)  # (epoch, index) of the last record filed
        self._error = None
        self._closed = False
        self._track = frames.ComposeTrack(self.spt)
        self._sched = _Schedule(chunk0_frames or 0, _steady_frames())
        self._writes = queue.SimpleQueue()
        self._filer = threading.Thread(target=self._file_loop, name="velmoria-m2-frames", daemon=True)
        self._writer = threading.Thread(target=self._write_loop, name="velmoria-m2-writer", daemon=True)
        self._filer.start()
        self._writer.start()
        try:
            if chunk0_frames is None:
                chunk0_frames, self.first_rgb = self._silent_chunk()
                self._sched = _Schedule(chunk0_frames, _steady_frames())
            self.chunk0_frames = int(chunk0_frames)
        except BaseException:
            self.close()
            raise

    # -- start-up ---------------------------------------------------------------------------
    def _silent_chunk(self):
        """Render the first chunk of silence: its records give the first picture and tell how
        many records the first chunk of a stream yields."""
        with self._cond:
            epoch = self._epoch
            self._post((self._front._FLUSH,), True, _Expect(epoch, None, True))
            self._flushes += 1
            self._dirty = True
            self._wait(lambda: self._marks >= 1, epoch)
            if not self._records:
                raise _engine_failed("the mirovex-2 renderer rendered no frame of silence",
                                     "a flush on an empty stream gave no frame record")
            count = len(self._records)
            first = self._records[0][0]
        self.reset()
        return count, first

    # -- threads ----------------------------------------------------------------------------
    def _file_loop(self):
        eng = self._eng
        mark = self._front._MARK
        while True:
            try:
                item = eng._next_item()
            except BaseException as e:  # noqa: BLE001 - the host is gone: every caller hears of it
                self._fail(e)
                return
            # A stream that is being composed gets its frames composed here, off the caller's
            # thread (the event loop's, in a live session), at the size last asked for.
            canvas = None
            size = self._compose_size
            if size is not None and item[0] != mark and self._arrived < self._promised:
                try:
                    canvas = (size, frames.compose(item[1], size[0], size[1], swap_rb=True))
                except Exception:  # noqa: BLE001 - the compose call makes it itself
                    canvas = None
            with self._cond:
                if self._closed:
                    continue
                try:
                    if item[0] == mark:
                        self._file_mark()
                    else:
                        self._file_record(item[0], item[1], canvas)
                except _OutOfStep as e:
                    self._fail(_engine_failed(
                        "the mirovex-2 renderer's frames are out of step with its audio", str(e)))
                    return
                self._beat += 1
                self._heard = time.monotonic()
                self._cond.notify_all()

    def _write_loop(self):
        send = self._eng._send
        while True:
            job = self._writes.get()
            if job is None:
                return
            parts, flush = job
            try:
                send(*parts, flush_word=flush)
            except BaseException as e:  # noqa: BLE001
                self._fail(e)
                return

    def _fail(self, err):
        with self._cond:
            if self._error is None and not self._closed:
                self._error = _fresh(err)
            self._cond.notify_all()

    # -- bookkeeping (under the condition's lock) -------------------------------------------
    def _file_record(self, idx, rgb, canvas=None):
        if not self._expect:
            raise _OutOfStep(f"frame record {idx} answers no audio")
        e = self._expect[0]
        if e.records is not None and e.got >= e.records:
            raise _OutOfStep(f"frame record {idx} came where a flush marker was due")
        last_epoch, last_idx = self._last
        if last_epoch == e.epoch and last_idx is not None and idx != last_idx + 1:
            raise _OutOfStep(f"frame record {idx} follows record {last_idx}")
        self._last = (e.epoch, idx)
        if e.epoch == self._epoch and (e.keep is None or e.got < e.keep):
            self._records.append((rgb, canvas))
            self._arrived += 1
        e.got += 1
        if e.records is not None and e.got == e.records and not e.mark:
            self._expect.popleft()

    def _file_mark(self):
        if not self._expect:
            raise _OutOfStep("a flush marker answers no flush")
        e = self._expect[0]
        if not e.mark or (e.records is not None and e.got != e.records):
            raise _OutOfStep(f"a flush marker came after {e.got} of {e.records} frame records")
        self._expect.popleft()
        if e.epoch == self._epoch:
            self._marks += 1

    def _kept(self, k):
        """How many of `k` more records to keep. Record n is the picture of tick n (the first
        chunk shows its first picture twice, so the records keep step with the audio); a flush
        renders whole chunks past the end of the audio, and their records, which belong to no
        tick, are dropped as they come."""
        ticks = -(-self._sched.fed_samples // self.spt)  # a partial tick counts
        return min(k, max(0, ticks - self._promised))

    def _check(self):
        if self._closed:
            raise RuntimeError("runtime is closed")
        if self._error is not None:
            raise _fresh(self._error)

    def _post(self, parts, flush, expect):
        self._check()
        if expect is not None:
            if not self._expect:
                self._heard = time.monotonic()
            self._expect.append(expect)
        self._writes.put((parts, flush))

    def _post_audio(self, x):
        """Queue the samples `x` (clean float32) as audio records; returns the records they bring."""
        limit = self._front._RECORD_SAMPLES
        total = 0
        for off in range(0, x.size, limit):
            rec = x[off:off + limit]
            k = self._sched.feed(rec.size)
            keep = self._kept(k)
            head = struct.pack("<I", rec.size)
            self._post((head, memoryview(rec).cast("B")), False,
                       _Expect(self._epoch, k, False, keep) if k else None)
            self._dirty = True
            self._promised += keep
            total += keep
        return total

    def _wait(self, done, epoch):
        """Wait until `done()` holds, the stream is reset, or the host fails, stalls or is
        closed."""
        beat = self._beat
        since = time.monotonic()
        while True:
            if self._closed:
                raise _engine_failed("the mirovex-2 renderer was closed while a call waited for it",
                                     "close() was called")
            self._check()
            if self._epoch != epoch or done():
                return
            self._cond.wait(_POLL_S)
            if self._beat != beat:
                beat = self._beat
                since = time.monotonic()
            elif time.monotonic() - since > self._eng._stall_s:
                raise self._stalled()

    def _check_stall(self):
        """For the calls that do not wait: fail once the host has sent nothing for the stall
        limit while it owes records or markers."""
        if self._expect and time.monotonic() - self._heard > self._eng._stall_s:
            raise self._stalled()

    def _stalled(self):
        """The host is frozen: the front-end ends it, and every later call fails at once.
        Returns the error to raise."""
        self._error = self._eng._stalled()  # a new error, never raised yet
        self._cond.notify_all()
        return _fresh(self._error)

    def _post_flush(self, epoch):
        """Queue a flush; returns the count of markers that says it is done."""
        k = self._sched.flush()
        keep = self._kept(k)
        self._post((self._front._FLUSH,), True, _Expect(epoch, k, True, keep))
        self._promised += keep
        self._flushes += 1
        self._dirty = True
        self._end_due = None
        self._track.ended = True
        return self._flushes

    def _new_stream(self, keep_next=False):
        self._epoch += 1
        self._end_due = "next" if keep_next and self._end_due == "next" else None
        self._records.clear()
        self._next = 0
        self._arrived = self._promised = 0
        self._marks = self._flushes = 0
        self._track.clear()
        self._sched.reset()
        if self._dirty:
            self._post((self._front._RESET,), False, None)
            self._dirty = False
        self._cond.notify_all()

    def _take(self, index, what):
        t = self._next
        if index != -1 and index != t:
            raise ValueError(f"{what}: tick {index} is not the next tick ({t})")
        if not self._records:
            raise ValueError(f"{what}: cursor past end (tick {t}, {self._arrived} since the last reset)")
        self._next = t + 1
        rgb, canvas = self._records.popleft()
        return t, rgb, canvas

    # -- stream calls -----------------------------------------------------------------------
    def push(self, samples):
        x = frames.samples_arg(samples, "push_audio")
        with self._cond:
            self._check()
            epoch = self._epoch
            self._post_audio(x)
            if self._end_due and self._dirty:
                marks = self._post_flush(epoch)
                self._wait(lambda: self._marks >= marks, epoch)
            else:
                target = self._promised
                self._wait(lambda: self._arrived >= target, epoch)

    def flush(self):
        with self._cond:
            self._check()
            # On the compose path, or with no audio yet, the flush follows audio still to come.
            due = frames.deferred_end(self._track.seen, self._flushes, self._dirty)
            if due is not None:
                self._end_due = due
                return
            epoch = self._epoch
            marks = self._post_flush(epoch)
            self._wait(lambda: self._marks >= marks, epoch)

    def ticks(self):
        with self._cond:
            self._check()
            return len(self._records)

    def take(self, index):
        with self._cond:
            self._check()
            return self._take(index, "pull_frame")[:2]

    def pending(self):
        with self._cond:
            self._check()
            self._check_stall()
            return max(0, self._promised - self._arrived)

    def compose_take(self, buf, index, size):
        with self._cond:
            self._check()
            self._check_stall()
            self._compose_size = size
            if not self._track.continues(buf):
                self._new_stream(keep_next=True)
            seen = self._track.seen
            if buf.size > seen:
                self._post_audio(frames.samples_arg(buf[seen:], "tick_compose_to_size"))
                self._track.note(buf, buf.size)
            if self._end_due and self._dirty:
                self._post_flush(self._epoch)  # its frames come back while composing goes on
            return self._take(index, "tick_compose_to_size")

    def reset(self):
        with self._cond:
            self._check()
            self._new_stream()

    def close(self):
        """End the host, then the threads; bounded even when the host is frozen, and safe from
        any thread while a call waits for frames (it fails at once)."""
        with self._cond:
            if self._closed:
                return
            self._closed = True
            self._records.clear()
            self._cond.notify_all()
        try:
            # First: a writer waiting for room in the host's input leaves, the input closes, and
            # the host exits (or is killed after the front-end's time-outs).
            self._eng.close()
        finally:
            self._writes.put(None)
            self._writer.join(timeout=_JOIN_S)
            self._filer.join(timeout=_JOIN_S)


class _OutOfStep(Exception):
    """The host's output does not match what its input asked for."""


def _steady_frames():
    from .._mirovex2._host.consts import STEADY_PX

    return STEADY_PX


def _close_spare(box):
    while box:
        box.pop().close()


class Mirovex2Fixture:
    """A mirovex-2 bundle (directory, IMX or zip file) loaded into a renderer host.

    Loading starts the host and renders a chunk of silence, which warms the model chain and gives
    the first and resting pictures (BGR). The first runtime made on the fixture takes this host;
    every further one starts a host of its own. `threads` is how many threads each host's model
    interpreters use; None lets the host choose.
    """

    engine = "mirovex2"

    def __init__(self, path, threads=None):
        self.path = os.path.abspath(os.fspath(path))
        self.threads = threads
        stream = _HostStream(self.path, threads=threads)
        self.audio_sample_rate = 16000
        self.audio_samples_per_tick = stream.spt
        self.frame_height, self.frame_width = int(stream.shape[0]), int(stream.shape[1])
        self.chunk0_frames = stream.chunk0_frames
        self.first_frame = frames.frozen(frames.to_bgr(stream.first_rgb))
        self.resting_frame = self.first_frame
        self._spare = [stream]
        weakref.finalize(self, _close_spare, self._spare)

    def _take_stream(self):
        return self._spare.pop() if self._spare else None


class Mirovex2Runtime:
    """One stream on a mirovex-2 host (see `velmoria._core` for the calls)."""

    def __init__(self, fixture):
        if not isinstance(fixture, Mirovex2Fixture):
            raise TypeError(f"Mirovex2Runtime() needs a Mirovex2Fixture, not {type(fixture).__name__}")
        stream = fixture._take_stream() or _HostStream(fixture.path, fixture.chunk0_frames,
                                                       fixture.threads)
        self._fx = fixture
        self._stream = stream
        self._close = weakref.finalize(self, stream.close)

    def push_audio(self, samples) -> None:
        """Send the samples; returns once the frames of the chunks they complete have arrived."""
        self._stream.push(samples)

    def ticks_available(self) -> int:
        """Frame records since the last reset not yet pulled (chunk 0's repeated first one too)."""
        return self._stream.ticks()

    def pull_frame(self, index: int = -1):
        t, rgb = self._stream.take(index)
        return t, frames.to_bgr(rgb)

    def tick_compose_to_size(self, pcm, index, width, height):
        """The next tick's frame at width x height. New samples of `pcm` go to the host without
        waiting; a tick whose frame has not come back yet is "cursor past end" for now. Frames
        that come back from then on are composed as they arrive, on the runtime's own thread."""
        buf, w, h = frames.compose_args(pcm, width, height)
        t, rgb, canvas = self._stream.compose_take(buf, index, (w, h))
        if canvas is not None and canvas[0] == (w, h):
            return t, canvas[1]
        return t, frames.compose(rgb, w, h, swap_rb=True)

    def ticks_pending(self) -> int:
        """Ticks of the audio sent since the last reset whose frames have not come back yet.

        A compose call that finds no frame for the next tick says "cursor past end" whether or not
        one is still to come; this tells the two apart. Raises the host's error, also once the
        host has sent nothing for the stall limit while it owes frames."""
        return self._stream.pending()

    def get_source_frame(self, index: int):
        return frames.source_frame(self._fx, index)

    def reset_stream(self) -> None:
        self._stream.reset()

    def end_utterance(self) -> None:
        """Flush: the last partial chunk is rendered; returns once its frames have arrived.

        On a stream fed by `tick_compose_to_size`, or one that has had no audio yet, the flush is
        sent after the audio of the next call instead: the compose path hands the rest of the
        utterance (its padding), or all of a short one, in only when it composes again.
        """
        self._stream.flush()

    def samples_for_chunk(self, n: int) -> int:
        """Samples of a stream that chunks 0 to `n` need, from the renderer's schedule."""
        n = int(n)
        if n < 0:
            raise ValueError("samples_for_chunk: n must be 0 or more")
        return int(_renderer()._need(n))

    def close(self) -> None:
        self._close()


Mirovex2Fixture._runtime_type = Mirovex2Runtime  # what `velmoria._core.Runtime(fixture)` makes
