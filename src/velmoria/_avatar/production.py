"""Frame production of the live session: the producer task and tick emission.

The producer takes the controls queued by ``push_audio``, ``push``, ``flush`` and ``stop``, gathers
each utterance's speech into one 16 kHz float buffer, has the ready ticks of that buffer rendered
(one frame per tick, each carrying its tick of 16-bit audio), pads and drains the end of every
utterance, and keeps a silent stream going with resting frames.  Everything it makes leaves through
``_emit_out``: to the playout clock on mirovex-2 streams, to the output queue otherwise; nothing of
an utterance leaves once a barge-in has dropped it.

Constants, module functions and the clock and event-loop modules are read from the package at call
time (``_av._LOOKBACK_TICKS``, ``_av.time.monotonic()``), so a test that patches
``velmoria._avatar`` reaches this code.
"""

from __future__ import annotations

import numpy as np

from velmoria import _avatar as _av
from velmoria._exceptions import RuntimeNotReadyError
from velmoria._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame

__all__ = ["_Production", "_PcmBuffer", "_read_only", "_get_within", "_NOTHING", "_terminal", "_take_all",
           "_keep_only"]

# First capacity of an utterance's buffer: one second of 16 kHz audio.
_PCM_FIRST_CAPACITY = 16000

# The runtime's signals that no further tick can be composed from the buffer it was handed.
_PAST_END = ("cursor past end", "status=6")

# Default of `_drain_v2_tail`'s `out_size`: the session's own output size.
_SESSION_SIZE = object()


class _PcmBuffer:
    """The growing audio of one utterance: 32-bit float samples at 16 kHz.

    Appending writes into spare capacity and doubles the capacity when it runs out, so an
    utterance fed in many small chunks is copied O(log n) times in all, not once per chunk.
    `view()` hands out the samples so far; samples once appended never change, so every view keeps
    the content it had when it was taken, whatever is appended later.
    """

    __slots__ = ("_data", "_n")

    def __init__(self) -> None:
        self._data = np.empty(0, dtype=np.float32)
        self._n = 0

    def __len__(self) -> int:
        return self._n

    def _room(self, extra: int) -> int:
        end = self._n + extra
        if end > self._data.size:
            cap = max(_PCM_FIRST_CAPACITY, self._data.size)
            while cap < end:
                cap *= 2
            grown = np.empty(cap, dtype=np.float32)
            grown[: self._n] = self._data[: self._n]
            # Views taken earlier keep the old array alive and unchanged.
            self._data = grown
        return end

    def append(self, samples: np.ndarray) -> None:
        """Append float samples (converted to 32-bit floats)."""
        samples = np.asarray(samples).reshape(-1)
        if samples.size == 0:
            return
        end = self._room(samples.size)
        self._data[self._n:end] = samples
        self._n = end

    def pad_to(self, length: int) -> None:
        """Append zeros until the buffer holds `length` samples (nothing when it holds as many)."""
        length = int(length)
        if length <= self._n:
            return
        end = self._room(length - self._n)
        self._data[self._n:end] = 0.0
        self._n = end

    def view(self) -> np.ndarray:
        """The samples so far, as a contiguous one-dimensional float32 array (no copy)."""
        return self._data[: self._n]


def _read_only(img):
    """`img` as an array that cannot be written through: the resting picture and the clock's held
    picture are shared by many frames (and by the runtime), so one consumer drawing on its frame
    must not change another's.  No copy is made."""
    if isinstance(img, np.ndarray) and img.flags.writeable:
        img = img.view()
        img.flags.writeable = False
    return img


def _as_i16(data) -> np.ndarray:
    """A chunk's samples as a contiguous one-dimensional array of 16-bit signed integers."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        return np.frombuffer(data, dtype="<i2").astype(np.int16)
    return np.ascontiguousarray(data, dtype=np.int16).reshape(-1)


def _terminal(item) -> bool:
    """The end marker or an exception object: items that end a consumer's iteration."""
    return item is _av._STREAM_END or isinstance(item, BaseException)


def _take_all(q) -> list:
    """Every item now on the asyncio queue `q`, taken without waiting."""
    taken = []
    while True:
        try:
            taken.append(q.get_nowait())
        except _av.asyncio.QueueEmpty:
            return taken


def _keep_only(q, keep) -> None:
    """Empty `q` without waiting, putting back in their order the items for which `keep(item)`
    holds.  Never suspends, so no other task sees the queue half emptied."""
    for item in _take_all(q):
        if keep(item):
            q.put_nowait(item)


def _withdraw_last(q) -> None:
    """Take the last item off the asyncio queue `q` in place, and wake a put that waits on `q`
    for the place it frees.  A put's own item is the last one on its queue in the step in which
    the put completes, so this takes back exactly that put: every other item stays where it is
    (the same object queued again included), and the puts still waiting keep their order, which
    taking items out and putting them back would not; the place goes to the put next in line once
    the withdrawn put gives up its turn (`_turn`).  Never suspends."""
    q._queue.pop()
    q._wakeup_next(q._putters)


def _turn(q):
    """The turn of the asyncio queue `q`: a first-come-first-served lock that a put holds while
    it waits for room, so at most one put waits on `q` itself and the others wait in line.  Made
    on first use and kept with the queue."""
    turn = getattr(q, "_vl_turn", None)
    if turn is None:
        turn = q._vl_turn = _av.asyncio.Lock()
    return turn


_NOTHING = object()


async def _get_within(q, timeout: float, stamp=None):
    """The next item of `q`, or `_NOTHING` when none comes within `timeout` seconds.

    With `stamp` (a function without arguments) the result is the pair (item, `stamp()`), the
    stamp read at the moment the item left the queue.  The session's barge-in count read there
    tells a reader whether the item was queued before or after the latest barge-in: a barge-in
    empties the queues it concerns, so an item still on one when it is taken came after it,
    even when the reader resumes only after a later barge-in.

    Unlike `asyncio.wait_for` on this Python, a cancellation that arrives together with an item is
    never swallowed, so `stop()` and `cleanup()` always end the task waiting here; an item not
    taken stays on the queue.
    """
    try:
        item = q.get_nowait()
    except _av.asyncio.QueueEmpty:
        pass
    else:
        return item if stamp is None else (item, stamp())

    async def take():
        got = await q.get()
        return got if stamp is None else (got, stamp())

    getter = _av.asyncio.ensure_future(take())
    try:
        done, _ = await _av.asyncio.wait((getter,), timeout=timeout)
    except BaseException:
        getter.cancel()
        raise
    if done:
        return getter.result()
    getter.cancel()  # not run to its end: the item (if one came meanwhile) stays queued
    return _NOTHING


def _is_past_end(exc: ValueError) -> bool:
    text = str(exc)
    return any(s in text for s in _PAST_END)


def _events_set(session) -> bool:
    return session._stop_event.is_set() or session._interrupt_event.is_set()


class _Production:
    """Mixin of `AsyncAvatar`: the producer task, tick emission, the second-generation tail drain
    and the output hand-over.  It uses the session fields that `AsyncAvatar.__init__` creates."""

    # -- output hand-over ---------------------------------------------------------------------

    async def _emit_out(self, item) -> None:
        """Hand a produced item on: to the playout clock's queue on a mirovex-2 stream, else to the
        bounded output queue (waiting for room: the consumer's pace is production's pace).

        A frame made while a barge-in is pending (the interrupt event is set until the producer
        drops the utterance it was working on) belongs to that utterance and goes nowhere, nor
        does one whose wait for room outlasted a barge-in.  End markers and errors always go."""
        if not _terminal(item) and self._interrupt_event.is_set():
            return
        playout = self._playout
        if playout is not None:
            await playout.put(item)
        else:
            await self._put_fresh(self._out_queue, item)

    async def _put_fresh(self, q, item) -> bool:
        """Put `item` on the bounded queue `q`, waiting for room, and say whether it stays there.

        Puts complete in the order in which they began: each waits for its turn on `q` behind
        the puts that began before it, then for room, so a put that begins as a place frees
        never takes it from one that waits.  A put that finds room and nobody waiting does not
        wait.

        A barge-in that comes while the put waits, for its turn or for room, empties `q` of the
        utterance it drops, and `item` was made for that utterance: unless it is an end marker or
        an error, it lands nowhere (one that got room is taken back out in the step that put it,
        before any reader can see it, and its place goes to the put next in line)."""
        count = self._barge_in_count()
        async with _turn(q):
            if self._barge_in_count() != count and not _terminal(item):
                return False
            await q.put(item)
            if self._barge_in_count() == count or _terminal(item):
                return True
            _withdraw_last(q)
            return False

    def _emit_out_nowait(self, item) -> None:
        """`_emit_out` without waiting: the item is dropped when the output queue is full."""
        q = self._playout if self._playout is not None else self._out_queue
        try:
            q.put_nowait(item)
        except Exception:
            pass

    def _drop_queued_resting(self) -> None:
        """Remove the clock's resting frames still waiting on the output queue, keeping every other
        item in its order.  Never suspends, so no other task sees the queue half emptied."""
        _keep_only(self._out_queue, lambda item: not getattr(item, "_vl_resting", False))

    # -- producer task ------------------------------------------------------------------------

    async def _produce_frames(self) -> None:
        """Body of the producer task: runs until the stop event is set, it is cancelled, or an
        error ends it; the error (if any) and then the end marker go down the output path."""
        try:
            try:
                await self._produce_loop()
            except Exception as exc:  # the consumer of run() gets it, after the frames made so far
                try:
                    await self._emit_out(exc)
                except Exception:
                    pass
            try:
                await self._emit_out(_av._STREAM_END)
            except Exception:
                pass
        except BaseException:
            # Cancelled: the end marker goes over without waiting for room (it is dropped when the
            # output queue is full), so a cancelled producer never lingers on that queue.
            self._emit_out_nowait(_av._STREAM_END)
            raise

    async def _produce_loop(self) -> None:
        if self._fixture is None or self._runtime is None:
            raise RuntimeNotReadyError("AsyncAvatar: no fixture loaded. Call create(model_path=...).")
        fx = self._fixture
        spt = int(fx.audio_samples_per_tick)
        fps = self._engine_fps
        out_size = self._output_size
        rt = self._runtime
        wait_s = 1.0 / fps if out_size is None else 1.0

        pcm = _PcmBuffer()
        ticks_emitted = 0
        current_message_id = None
        # An utterance is open from its first audio control to its end of speech (or a barge-in),
        # whatever message id its controls carry: a None id must not reopen it.
        utterance_open = False

        def barge_in():
            # Drop the utterance under way and start clean on a fresh runtime.
            nonlocal rt, pcm, ticks_emitted, current_message_id, utterance_open
            self._interrupt_event.clear()
            rt = self._fresh_runtime(fx)
            self._runtime = rt
            pcm = _PcmBuffer()
            ticks_emitted = 0
            current_message_id = None
            utterance_open = False
            self._stream_pushed = 0
            self._runtime_unsettled = False

        while not self._stop_event.is_set():
            if self._interrupt_event.is_set():
                barge_in()

            got = await _get_within(self._in_queue, wait_s, stamp=self._barge_in_count)
            if got is _NOTHING:
                if self._stop_event.is_set():
                    break
                if out_size is None and self._playout is None and len(pcm) // spt <= ticks_emitted:
                    await self._put_resting(rt, spt)
                continue
            item, taken_at = got
            if self._interrupt_event.is_set():
                # A barge-in came while this pass waited.  A control taken before it belongs to
                # the utterance it drops; one taken after it (the reply that follows a barge-in
                # at once) belongs to the next utterance, so the barge-in is taken first.
                if taken_at != self._barge_in_count():
                    continue
                barge_in()

            if not isinstance(item, VideoControl):
                continue
            chunk = item.audio

            if chunk is not None and not utterance_open:
                # A runtime that an earlier producer left in the middle of an utterance (a stop
                # or a failure cut it short) is as used as one with audio buffered here: on the
                # compose path nothing else would start its next utterance afresh.
                if (self._runtime is not rt or len(pcm) or ticks_emitted > 0
                        or self._runtime_unsettled):
                    rt = self._fresh_runtime(fx)
                    self._runtime = rt
                    pcm = _PcmBuffer()
                    ticks_emitted = 0
                elif out_size is None:
                    rt.reset_stream()
                self._stream_pushed = 0
                self._m2_r0 = None
                current_message_id = item.message_id
                utterance_open = True
                self._runtime_unsettled = True

            if chunk is not None:
                pcm_i16 = _as_i16(chunk.data)
                if chunk.sample_rate != _av._SAMPLE_RATE_HZ:
                    tmp = _av._i16_to_f32(pcm_i16)
                    tmp = _av._resample_linear(tmp, chunk.sample_rate, _av._SAMPLE_RATE_HZ)
                    # Back to 16-bit values, truncating toward zero, so the buffer holds what the
                    # same audio pushed at 16 kHz would give.
                    pcm_i16 = (tmp * INT16_MAX).astype(np.int16)
                pcm.append(_av._i16_to_f32(pcm_i16))

            if item.end_of_speech:
                is_terminal = True
            else:
                is_terminal = chunk is not None and bool(chunk.last_chunk)

            if not len(pcm) and not is_terminal:
                continue

            ticks_emitted += await self._emit_ready_ticks(
                rt=rt, pcm_buf=pcm.view(), spt=spt, out_size=out_size,
                ticks_emitted=ticks_emitted, message_id=current_message_id, eos_padding=False,
            )
            if not is_terminal:
                continue

            # End of the utterance: pad and drain its tail, then close it.
            n = len(pcm)
            total_audio_ticks = n // spt + (1 if n % spt else 0)
            remaining = max(total_audio_ticks - ticks_emitted, 0)
            if remaining > 0:
                pad = _av._STREAM_FLUSH_PAD_TICKS if out_size is None else _av._LOOKBACK_TICKS
                if self._is_v2_stream():
                    pad = max(pad, _av._V2_FLUSH_PAD_TICKS)
                pcm.pad_to((ticks_emitted + remaining + pad) * spt)
                if self._is_v2_stream():
                    ticks_emitted += await self._drain_v2_tail(
                        rt=rt, pcm_buf=pcm.view(), spt=spt, ticks_emitted=ticks_emitted,
                        tail_total=ticks_emitted + remaining, message_id=current_message_id,
                        out_size=out_size,
                    )
                    remaining = 0
                else:
                    ticks_emitted += await self._emit_ready_ticks(
                        rt=rt, pcm_buf=pcm.view(), spt=spt, out_size=out_size,
                        ticks_emitted=ticks_emitted, message_id=current_message_id,
                        eos_padding=True, tail_total=ticks_emitted + remaining,
                    )
            if remaining == 0:
                await self._emit_out(VideoFrame(
                    bgr_image=None, audio_chunk=None, frame_index=ticks_emitted,
                    source_message_id=current_message_id, end_of_speech=True,
                ))
            if out_size is None:
                rt.reset_stream()
            # A composed utterance is settled only when its tail ran to its end: one that a stop
            # or barge-in cut short may have left its end pending in the runtime.  An end of
            # speech with no utterance open (the one a stop left queued) settles nothing.
            if utterance_open:
                self._runtime_unsettled = out_size is not None and _events_set(self)
            pcm = _PcmBuffer()
            ticks_emitted = 0
            current_message_id = None
            utterance_open = False
            self._stream_pushed = 0

    async def _put_resting(self, rt, spt: int) -> None:
        """Put one resting frame (the runtime's resting picture, one tick of silence) straight on
        the output queue; nothing when the runtime has no picture or fails to give one."""
        try:
            img = rt.get_source_frame(-1)
        except Exception:
            img = None
        if img is None:
            return
        frame = VideoFrame(
            bgr_image=_read_only(img),
            audio_chunk=AudioChunk(data=np.zeros(spt, dtype=np.int16),
                                   sample_rate=_av._SAMPLE_RATE_HZ, last_chunk=False),
        )
        await self._out_queue.put(frame)

    # -- tick emission ------------------------------------------------------------------------

    async def _emit_ready_ticks(self, *, rt, pcm_buf, spt, out_size, ticks_emitted, message_id,
                                eos_padding, tail_total=None, mark_last=True) -> int:
        """Feed what the runtime has not had yet (streaming mode), then emit every tick that may go
        out now as a frame carrying its picture and its tick of 16-bit audio; returns how many.
        The runtime's signal that it has no further picture yet (`_PAST_END`, from a pull or a
        compose) ends the call quietly with the count so far."""
        streaming = out_size is None

        if streaming and self._is_m2_stream():
            # A mirovex-2 stream is fed a chunk-sized slice at a time, and each slice's frames go
            # out before the next is fed, so one long push does not hold back its first frames.
            slice_n = _av._M2_FEED_SLICE_SAMPLES
            early = 0
            while pcm_buf.size - self._stream_pushed > slice_n:
                if _events_set(self):
                    # Barge-in or stop: the rest of the utterance is not fed (the producer drops
                    # or closes it), so the stop is not held up by rendering it.
                    return early
                early += await self._emit_ready_ticks(
                    rt=rt, pcm_buf=pcm_buf[: self._stream_pushed + slice_n], spt=spt,
                    out_size=out_size, ticks_emitted=ticks_emitted + early,
                    message_id=message_id, eos_padding=False, tail_total=None, mark_last=False,
                )
            if early > 0:
                return early + await self._emit_ready_ticks(
                    rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=out_size,
                    ticks_emitted=ticks_emitted + early, message_id=message_id,
                    eos_padding=eos_padding, tail_total=tail_total, mark_last=mark_last,
                )

        if streaming and pcm_buf.size > self._stream_pushed:
            new = np.ascontiguousarray(pcm_buf[self._stream_pushed:], dtype=np.float32)
            timed = self._is_m2_stream()
            had = int(rt.ticks_available()) if timed else 0
            t_feed = _av.time.monotonic()
            await self._engine(rt.push_audio, new)
            if timed and int(rt.ticks_available()) > had:
                dur = _av.time.monotonic() - t_feed
                if getattr(self, "_m2_r0", None) is None:
                    self._m2_r0 = dur
                else:
                    prev = getattr(self, "_m2_steady_s", None)
                    self._m2_steady_s = dur if prev is None else 0.7 * prev + 0.3 * dur
            self._stream_pushed = int(pcm_buf.size)

        ready_total = max(0, pcm_buf.size // spt - _av._LOOKBACK_TICKS)
        if streaming:
            if not eos_padding:
                n_to_emit = min(int(rt.ticks_available()), max(0, ready_total - ticks_emitted))
            elif tail_total is not None:
                n_to_emit = min(int(rt.ticks_available()), max(0, tail_total - ticks_emitted))
            else:
                n_to_emit = int(rt.ticks_available())
        elif not eos_padding:
            n_to_emit = ready_total - ticks_emitted
        else:
            if tail_total is None:
                raise TypeError("_emit_ready_ticks: composing the end of speech needs tail_total")
            n_to_emit = tail_total - ticks_emitted
        if n_to_emit <= 0:
            return 0

        if not streaming:
            width, height = int(out_size[0]), int(out_size[1])
        sr = _av._SAMPLE_RATE_HZ
        emitted = 0
        for k in range(n_to_emit):
            if not streaming:
                # Composing runs on the event loop and a put into an output path with room does
                # not suspend, so the composed ticks of a batch (or of calls that follow each
                # other) would otherwise run in one callback of the loop: let it run other work
                # before each one (a stop or barge-in meanwhile is seen below).
                await _av.asyncio.sleep(0)
            if _events_set(self):
                return emitted
            tick_idx = ticks_emitted + k
            lo = tick_idx * spt
            audio = pcm_buf[lo:lo + spt]
            if audio.size < spt:
                audio = np.concatenate([audio, np.zeros(spt - audio.size, dtype=np.float32)])
            samples = (np.clip(audio, -1.0, 1.0) * INT16_MAX).astype(np.int16)
            try:
                if streaming:
                    _, picture = await self._engine(rt.pull_frame, -1)
                else:
                    _, picture = rt.tick_compose_to_size(pcm_buf, -1, width, height)
            except ValueError as exc:
                if _is_past_end(exc):
                    return emitted
                raise
            if streaming:
                last = mark_last and eos_padding and k == n_to_emit - 1
            else:
                last = mark_last and eos_padding and tick_idx == tail_total - 1
            last = bool(last)
            await self._emit_out(VideoFrame(
                bgr_image=picture,
                audio_chunk=AudioChunk(data=samples, sample_rate=sr, last_chunk=last),
                frame_index=tick_idx, source_message_id=message_id, end_of_speech=last,
            ))
            emitted += 1
        return emitted

    # -- second-generation tail drain ---------------------------------------------------------

    async def _drain_v2_tail(self, *, rt, pcm_buf, spt, ticks_emitted, tail_total, message_id,
                             out_size=_SESSION_SIZE) -> int:
        """Get the last frames of a second-generation utterance out of the runtime: end the
        utterance, then poll at the frame rate until every tick of real audio is out, the stream
        is stopped or interrupted, or nothing new came for `_V2_DRAIN_STALL_S`.  Returns how many
        frames it emitted; none of them carries the end-of-speech mark.

        `out_size` defaults to the session's output size.  With an output size the tail is
        composed at that size (nothing is pushed, no native-size picture is pulled), and the
        stall clock stands still while the runtime reports ticks still to come
        (`ticks_pending()`, when it has that call); without one it is pushed and pulled as in
        streaming.
        """
        if out_size is _SESSION_SIZE:
            out_size = self._output_size
        kw = dict(rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=out_size, message_id=message_id,
                  eos_padding=True, tail_total=tail_total, mark_last=False)
        # Composing never waits for the runtime, so the stall clock would measure how far a
        # runtime that renders elsewhere (the mirovex-2 host) lags behind: while it still owes
        # ticks of the audio it was handed, it is working, not stalled.  Such a runtime fails
        # by itself once it has sent nothing for its own stall limit.
        owed = getattr(rt, "ticks_pending", None) if out_size is not None else None
        emitted = 0
        if out_size is None:
            emitted += await self._emit_ready_ticks(ticks_emitted=ticks_emitted, **kw)
        try:
            await self._engine(rt.end_utterance)
        except Exception:
            pass
        stall_s = _av._V2_DRAIN_STALL_S
        stall = _av.time.monotonic() + stall_s
        while ticks_emitted + emitted < tail_total:
            if _events_set(self):
                break
            n = await self._emit_ready_ticks(ticks_emitted=ticks_emitted + emitted, **kw)
            if n:
                emitted += n
                stall = _av.time.monotonic() + stall_s
                continue
            if owed is not None and owed() > 0:
                stall = _av.time.monotonic() + stall_s
            elif _av.time.monotonic() > stall:
                break
            await _av.asyncio.sleep(1.0 / self._engine_fps)
        return emitted
