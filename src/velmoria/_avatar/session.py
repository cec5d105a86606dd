"""The live session API: `AsyncAvatar`.

A session renders one avatar model from speech in real time.  `create` loads the model on a worker
thread; the first request of a `run()` iterator starts the producer task (and, for a mirovex-2 stream
without an output size, the playout clock); `push_audio`, `push` and `flush` only queue controls;
`interrupt()` abandons the utterance in flight and keeps the stream alive; `stop()` ends the stream
and keeps the model; `cleanup()` and `shutdown()` end the session and release the runtime.

Every field is read and written on the event-loop thread, except `_fixture` and `_runtime`, which
the loader sets from a worker thread while `create` awaits it (`set_model` has the loader fill a
stand-in on a worker thread and takes the new model on the event-loop thread).  The runtime's
rendering calls (`push_audio`, `pull_frame`, `end_utterance`) run on the session's one engine
thread, every other runtime call on the event-loop thread.
"""

from __future__ import annotations

import bisect
import collections
import concurrent.futures
import dataclasses
import math
import pathlib
import uuid

from velmoria import _avatar as _av
from velmoria._avatar.clock import _Clock
from velmoria._avatar.production import _Production, _keep_only, _take_all, _terminal
from velmoria._exceptions import ModelLoadError, ModelNotFoundError, RuntimeNotReadyError
from velmoria._loader import NativeFixtureLoaderMixin
from velmoria._models import VideoControl, VideoFrame

__all__ = ["AsyncAvatar"]

_NO_FIXTURE = "AsyncAvatar: no fixture loaded. Call create(model_path=...)."
_NOT_LOADED = "Fixture not loaded; await create() first."
_MISSING = "Solvane model not found: "
_TORN_DOWN = "set_model: the session was shut down before the new model was in place: "
_PRODUCER_TASK = "velmoria-solvane-async-producer"
_CLOCK_TASK = "velmoria-m2-playout-clock"
_ENGINE_THREAD = "velmoria-engine"
# stop(): how long the producer gets to end by itself, how long more once cancelled, and the
# longest single read of the task that discards the output meanwhile.
_STOP_WAIT_S = 5.0
_STOP_CANCEL_WAIT_S = 1.0
_STOP_DRAIN_READ_S = 0.1
# What an iterator of run() reads once a stop or teardown has ended its stream.
_ENDED = object()


def _model_path(model_path) -> pathlib.Path:
    """The model path as a filesystem path, a leading tilde expanded (nothing else normalised)."""
    return pathlib.Path(model_path).expanduser()


def _close_quietly(rt) -> None:
    """Call the runtime's optional `close()`; a failure is logged, not raised."""
    close = getattr(rt, "close", None)
    if close is None:
        return
    try:
        close()
    except Exception as exc:
        _av._log.warning("velmoria: releasing the engine failed (%s: %s)",
                         type(exc).__name__, exc)


def _number(entry) -> int:
    """The number of a hand-over slot's entry (number, item)."""
    return entry[0]


def _positive_rate(sample_rate) -> None:
    """Refuse a sample rate that cannot resample anything: None, 0, negative, NaN or infinite."""
    if sample_rate is None or not (float(sample_rate) > 0.0 and math.isfinite(float(sample_rate))):
        raise ValueError(
            f"push_audio: sample_rate must be a positive number of samples per second; "
            f"got {sample_rate!r}"
        )


class _Loaded(NativeFixtureLoaderMixin):
    """A model that `set_model` loads, kept apart from the session until the session takes it: its
    `_fixture` and `_runtime`, set by the session's loader on a worker thread."""

    def __init__(self, session):
        self._num_threads = session._num_threads
        self._output_size = session._output_size


class AsyncAvatar(_Production, _Clock, NativeFixtureLoaderMixin):
    """A live avatar session on one model: push speech, iterate `run()` for paced frames.

    Build it with ``await AsyncAvatar.create(model_path=...)``.  Each frame of `run()` is a
    `VideoFrame` with a BGR picture (at `output_size`, or at the model's own size when the session
    was created with ``output_size=None``) and the tick of 16-bit, 16 kHz audio it goes with.
    """

    def __init__(self, *, input_buffer_size=0, output_buffer_size=6,
                 output_size=_av._DEFAULT_OUTPUT_SIZE, num_threads=0):
        asyncio = _av.asyncio
        self._num_threads = num_threads
        self._output_size = output_size
        self._fixture = None
        self._runtime = None
        self._model_path = None
        self._in_queue = asyncio.Queue(maxsize=input_buffer_size)
        self._out_queue = asyncio.Queue(maxsize=output_buffer_size)
        self._producer_task = None
        self._running = False
        self._stop_event = asyncio.Event()
        self._interrupt_event = asyncio.Event()
        self._audio_queued = None
        # Pictures held for their voice: (due time, picture-only frame, number of its item), in
        # the order the items left the output queue.
        self._sync_pend = collections.deque()
        self._stream_pushed = 0
        # The runtime holds an utterance that no producer saw through to its end (a stop or a
        # failure cut it short): the next utterance takes a fresh runtime.
        self._runtime_unsettled = False
        self._engine_executor = None
        self._playout = None
        self._emitter_task = None
        self._playout_reset = False
        # Output items that readers had already taken when their iterators left, as pairs (number,
        # item), oldest first: the next reader that took nothing newer takes them before anything
        # else.  Every item a reader takes off the output queue is numbered in the order it left
        # it (`_out_takes` is the last number given); the items numbered up to `_out_cut` left it
        # before the latest barge-in.  `_out_wake` is the future that wakes the readers waiting
        # when an item is put in the slot or a picture is held (None until a reader waits).
        self._out_slot = collections.deque()
        self._out_takes = 0
        self._out_cut = 0
        self._out_wake = None
        # The end of the running stream, a future of the event loop made at each stream start:
        # stop() and cleanup() resolve it with the errors still owed to the stream's iterators,
        # which end on it however many they are and whatever room the output queue has.
        self._stream_end = None
        # Barge-ins so far: the count read when an item leaves the input or playout queue tells
        # whether it came before or after the latest one.
        self._barge_ins = 0
        # The last call handed to the engine thread (a concurrent future), to wait for it.
        self._engine_last = None
        # Futures of the event loop, one for each set_model() under way: a new stream waits for
        # them all, so it never starts on a model that one of them is about to replace.
        self._swapping = set()
        # Teardowns (cleanup, shutdown) so far: a set_model that one overtakes leaves the session
        # released.
        self._teardowns = 0

    # -- model loading ----------------------------------------------------------------------------

    @classmethod
    async def create(cls, *, model_path=None, input_buffer_size=0, output_buffer_size=6,
                     num_threads=0, output_size=_av._DEFAULT_OUTPUT_SIZE, verbose=None,
                     batch_workers=1, quality="medium", identity=None):
        """A new session loaded with the model at `model_path` (file or directory).

        `verbose`, `batch_workers`, `quality` and `identity` are accepted for callers of an earlier
        interface and ignored.
        """
        if model_path is None:
            raise ValueError("AsyncAvatar.create: model_path is required")
        path = _model_path(model_path)
        if not path.exists():
            raise ModelNotFoundError(_MISSING + str(path))
        self = cls(input_buffer_size=input_buffer_size, output_buffer_size=output_buffer_size,
                   output_size=output_size, num_threads=num_threads)
        from velmoria._dorvik import engine_id_for_path

        self._engine_id = engine_id_for_path(str(path))
        loop = _av.asyncio.get_running_loop()
        await loop.run_in_executor(None, self._load_fixture_blocking, str(path))
        return self

    async def set_model(self, model_path) -> None:
        """Stop the stream and load the model at `model_path` in place of the current one.

        The next `run()` iterator streams the new model: one whose first request comes while the
        model is being replaced waits until every `set_model` under way has ended, and streams the
        model the session then holds.  The engine id is taken only once the new model has loaded,
        so a failed load leaves the session on the old model's road.  Once the new model has
        loaded, the runtime it replaces is closed on the engine thread, after the calls handed to
        it.  A cancellation of the caller during the stop ends `set_model` without loading; one
        during the load lets the load finish (its thread cannot be stopped) and then propagates.
        A teardown (`shutdown()`, `cleanup()`) during `set_model` wins: no load starts after it, a
        model that loads meanwhile is closed again, the session stays released, and `set_model`
        raises `ModelLoadError`.
        """
        path = _model_path(model_path)
        if not path.exists():
            raise ModelNotFoundError(_MISSING + str(path))
        teardowns = self._teardowns
        swap = _av.asyncio.get_running_loop().create_future()
        self._swapping.add(swap)
        try:
            await self._replace_model(path, teardowns)
        finally:
            self._swapping.discard(swap)
            swap.set_result(None)

    async def _replace_model(self, path, teardowns) -> None:
        """The steps of `set_model` once the path is known to exist; `teardowns` is the count of
        teardowns when it began."""
        await self.stop()
        await self._engine_quiet()
        if self._teardowns != teardowns:
            raise ModelLoadError(_TORN_DOWN + str(path))
        asyncio = _av.asyncio
        loop = asyncio.get_running_loop()
        from velmoria._dorvik import engine_id_for_path

        engine_id = engine_id_for_path(str(path))
        new = _Loaded(self)
        load = loop.run_in_executor(None, type(self)._load_fixture_blocking, new, str(path))
        cancelled = None
        while not load.done():
            try:
                await asyncio.shield(load)
            except asyncio.CancelledError as exc:
                cancelled = exc
            except Exception:
                break
        torn = self._teardowns != teardowns
        if load.exception() is None:
            if torn:
                unused = new._runtime
            else:
                unused = self._runtime
                self._fixture, self._runtime = new._fixture, new._runtime
                self._engine_id = engine_id
                self._runtime_unsettled = False
            if unused is not None and unused is not self._runtime:
                # Shielded: a cancellation of the caller does not withdraw the close.
                closing = asyncio.shield(self._release_replaced(unused))
                if cancelled is None:
                    await closing
        if cancelled is not None:
            raise cancelled
        load.result()
        if torn:
            raise ModelLoadError(_TORN_DOWN + str(path))

    def _release_replaced(self, rt):
        """Close `rt`, a runtime the session no longer uses (or never took), on the engine thread
        after the calls handed to it (on a worker thread of the loop when the session has no engine
        thread), so that what it holds (a host process, its pipes and threads) goes now rather
        than whenever the object is collected.  A failure is logged.  Returns a future of the
        event loop."""
        asyncio = _av.asyncio
        ex = self._engine_executor
        if ex is None:
            return asyncio.get_running_loop().run_in_executor(None, _close_quietly, rt)
        call = ex.submit(_close_quietly, rt)
        self._engine_last = call
        return asyncio.wrap_future(call)

    # -- audio and control intake -----------------------------------------------------------------

    async def push_audio(self, data, sample_rate, last_chunk=True) -> None:
        """Queue a chunk of mono 16-bit little-endian PCM at `sample_rate` Hz (any positive rate).

        With the default ``last_chunk=True`` the chunk is a whole utterance; stream an utterance in
        several chunks with ``last_chunk=False`` and end it with the last chunk or `flush()`.
        """
        _positive_rate(sample_rate)
        control = VideoControl.from_audio(data, sample_rate, last_chunk)
        d = float(sample_rate) if sample_rate else 1.0
        self._note_arrival(memoryview(data).nbytes * 0.5 / d)
        if last_chunk:
            self._arrival_ended()
        await self._put_fresh(self._in_queue, control)

    async def push(self, control) -> None:
        """Queue a control built by the caller, as it is."""
        await self._put_fresh(self._in_queue, control)

    def _note_arrival(self, seconds) -> None:
        """Record `seconds` of speech handed over now, opening a new record when none is open."""
        if getattr(self, "_arr_t0", None) is None or getattr(self, "_arr_done", False):
            self._arr_t0 = _av.time.monotonic()
            self._arr_s = 0.0
            self._arr_done = False
        self._arr_s = getattr(self, "_arr_s", 0.0) + (seconds if seconds > 0.0 else 0.0)

    def _arrival_ended(self) -> None:
        """The speech of the open record is complete; the first end keeps its time."""
        if not getattr(self, "_arr_done", False):
            self._arr_t_end = _av.time.monotonic()
        self._arr_done = True

    def _arrival_dropped(self) -> None:
        """Forget the arrival record (barge-in); the last end time stays."""
        self._arr_t0 = None
        self._arr_s = 0.0
        self._arr_done = False

    async def flush(self) -> None:
        """End the current utterance: queue an empty end-of-speech control."""
        self._arrival_ended()
        await self._put_fresh(self._in_queue, VideoControl(end_of_speech=True))

    # -- output iterator --------------------------------------------------------------------------

    def run(self):
        """A new asynchronous iterator of the session's frames; the first request starts the stream.

        Iterators running at once share the frames: each goes to one of them, and each iterator
        yields what it gets in the order it was produced.  What an iterator had taken but not yet
        yielded when it is closed goes to the next reader that has taken nothing newer (one already
        waiting included), ahead of anything newer and in the order it was produced.  After a
        barge-in no iterator yields anything of the utterance it dropped.
        """
        return self._run_iter()

    async def _run_iter(self):
        asyncio = _av.asyncio
        monotonic = _av.time.monotonic
        await self._until_startable()
        await self._ensure_running()
        end = self._stream_end
        if end is None:  # a stream marked running by other means than a stream start
            end = self._stream_end = asyncio.get_running_loop().create_future()
        pend = self._sync_pend
        # This iterator's read of the output path (see `_read_out`).  It is out only while the
        # iterator waits: a read still out is withdrawn before waiting pictures are yielded, and
        # an item a read has taken is handled before anything else, so the iterator holds no item
        # while its consumer is busy.  `last` is the number of the last item it took (0: none);
        # it never takes an older one, so what it yields keeps the order in which the items left
        # the output queue, however many iterators read at once.
        pending = None
        last = 0
        try:
            while True:
                if (pending is not None and not pending.done()
                        and (end.done() or self._handed_after(last))):
                    # The stream has ended, or another iterator handed over items, which left
                    # the queue before anything this read could take: withdraw it.
                    self._keep_read(pending)
                    pending = None
                if pending is None or not pending.done():
                    if pend and pend[0][0] <= monotonic():
                        # Due pictures go first; a read still out has taken nothing.
                        self._keep_read(pending)
                        pending = None
                        while pend and pend[0][0] <= monotonic():
                            yield pend.popleft()[1]
                        continue
                    if pending is None:
                        pending = self._read_out(end, last)
                    if not pending.done():
                        timeout = None if not pend else max(0.0, pend[0][0] - monotonic())
                        await asyncio.wait((pending, end, self._woken()), timeout=timeout,
                                           return_when=asyncio.FIRST_COMPLETED)
                        continue
                # The read has taken its item, which goes out now, ahead of pictures that fell
                # due meanwhile: another iterator may already have yielded a newer one.
                read, pending = pending, None
                taken, item = read.result()
                if not end.done() and self._handed_before(taken, last):
                    # Items handed over while this read was out left the queue before its item,
                    # which joins them: the oldest comes next.
                    self._keep_read(read)
                    continue
                if self._dropped(taken, item):
                    continue
                last = max(last, taken)

                if item is _ENDED:
                    # A stop or teardown ended this iterator's stream: an error the producer had
                    # handed down comes first, else the pictures still held for their voice.
                    owed = end.result()
                    if owed:
                        raise owed.pop(0)
                    item = _av._STREAM_END
                elif item is _av._STREAM_END and self._stale_end():
                    continue
                if item is _av._STREAM_END:
                    while pend:
                        due, picture, of = pend.popleft()
                        await asyncio.sleep(max(0.0, due - monotonic()))
                        if not self._dropped(of, picture):
                            yield picture
                    return
                if isinstance(item, BaseException):
                    raise item
                if (self._audio_queued is not None and isinstance(item, VideoFrame)
                        and item.bgr_image is not None and item.audio_chunk is not None):
                    yield dataclasses.replace(item, bgr_image=None)
                    if self._dropped(taken, item):
                        continue  # a barge-in came while the consumer had the voice
                    queued = self._queued_s()
                    chunk = item.audio_chunk
                    dur = len(chunk.data) / float(chunk.sample_rate)
                    due = (monotonic() + max(0.0, queued - dur)) - _av._SYNC_LEAD_S
                    self._hold_picture(due, dataclasses.replace(item, audio_chunk=None,
                                                                end_of_speech=False), taken)
                    continue
                yield item
        except asyncio.CancelledError as exc:
            self._keep_read(pending)
            pending = None
            try:
                await self.stop()
            except Exception:
                raise exc  # the cancellation goes on; the stop's error rides along as its context
            raise exc
        finally:
            self._keep_read(pending)

    def _read_out(self, end, last):
        """A read of the output path for an iterator of the stream whose end is `end` and which
        last took the item numbered `last`: a future of the pair (number, item).  It is done at
        once with `_ENDED` once a stop or teardown has ended that stream, else with the oldest
        item handed over after `last`, else with the output queue's next; otherwise it is a task
        waiting for the queue's next item."""
        asyncio = _av.asyncio
        slot = self._out_slot
        if end.done():
            got = (0, _ENDED)
        elif (first := self._first_after(last)) < len(slot):
            got = slot[first]
            del slot[first]
        else:
            try:
                got = self._numbered(self._out_queue.get_nowait())
            except asyncio.QueueEmpty:
                return asyncio.ensure_future(self._take_queued())
        read = asyncio.get_running_loop().create_future()
        read.set_result(got)
        return read

    async def _take_queued(self):
        """Wait for the output queue's next item and take it, numbered.  The item leaves the queue
        in the step that completes this task: a task not done has taken nothing."""
        return self._numbered(await self._out_queue.get())

    def _numbered(self, item):
        """(number, `item`) for an item taken off the output queue now."""
        self._out_takes += 1
        return self._out_takes, item

    def _dropped(self, taken, item) -> bool:
        """`item`, numbered `taken`, left the output queue before the latest barge-in, which
        dropped its utterance: anything but an end marker or an error."""
        return taken <= self._out_cut and item is not _ENDED and not _terminal(item)

    def _hold_picture(self, due, picture, taken) -> None:
        """Hold `picture`, the picture-only part of the item numbered `taken`, until `due`: behind
        every picture of an older item (another iterator may have held the picture of a newer one
        first), and waking the readers that wait, which may be the ones to yield it."""
        pend = self._sync_pend
        i = len(pend)
        while i and pend[i - 1][2] > taken:
            i -= 1
        pend.insert(i, (due, picture, taken))
        self._wake_readers()

    def _keep_read(self, read) -> None:
        """Withdraw the iterator's read `read` (None: no read out).  One still waiting has taken
        nothing and is cancelled (the queue keeps its items); one done hands its item over to the
        next reader."""
        if read is None:
            return
        if not read.done():
            read.cancel()
        elif not read.cancelled() and read.exception() is None:
            taken, item = read.result()
            if item is not _ENDED:
                self._park(taken, item)

    # -- hand-over slot ---------------------------------------------------------------------------

    def _park(self, taken, item) -> None:
        """Put `item`, numbered `taken`, in the slot in the order items left the output queue, and
        wake the readers waiting; an item of an utterance a barge-in dropped goes nowhere."""
        if self._dropped(taken, item):
            return
        self._out_slot.insert(self._first_after(taken), (taken, item))
        self._wake_readers()

    def _wake_readers(self) -> None:
        """Wake the readers that wait (see `_woken`)."""
        wake, self._out_wake = self._out_wake, None
        if wake is not None and not wake.done():
            wake.set_result(None)

    def _first_after(self, last) -> int:
        """Index in the slot of the oldest item that left the output queue after the one numbered
        `last` (the slot's length when there is none): an iterator that took `last` takes none
        older, which would break the order of what it yields."""
        return bisect.bisect_right(self._out_slot, last, key=_number)

    def _handed_after(self, last) -> bool:
        """The slot holds an item that an iterator which last took the one numbered `last` may
        take."""
        return bool(self._out_slot) and self._out_slot[-1][0] > last

    def _handed_before(self, taken, last) -> bool:
        """The slot holds an item that left the output queue after the one numbered `last` and
        before the one numbered `taken`."""
        first = self._first_after(last)
        return first < len(self._out_slot) and self._out_slot[first][0] < taken

    def _woken(self):
        """The future of the running loop that is resolved when an item is next put in the slot or
        a picture is next held."""
        loop = _av.asyncio.get_running_loop()
        wake = self._out_wake
        if wake is None or wake.done() or wake.get_loop() is not loop:
            wake = self._out_wake = loop.create_future()
        return wake

    def _stale_end(self) -> bool:
        """An end marker read while the stream's producer still runs was left by an earlier
        stream (a producer that stop() gave up on); the producer hands its own only as it ends."""
        task = self._producer_task
        return bool(self._running) and task is not None and not task.done()

    def _queued_s(self) -> float:
        """Seconds of voice the sink still holds; 0.0 when the reader fails or says nothing usable."""
        try:
            queued = float(self._audio_queued())
        except Exception:
            return 0.0
        return queued if queued > 0.0 else 0.0

    def sync_to(self, sink) -> None:
        """Hand each picture over when its voice starts playing out of `sink` (None: whole frames).

        `sink` is the LiveKit plugin's AvatarSession after its start(), an AvatarRunner, its
        AVSynchronizer, an `rtc.AudioSource`, or a function returning the seconds of voice queued.
        """
        if sink is None:
            self._audio_queued = None
        else:
            self._audio_queued = _av._queued_reader(sink)

    # -- barge-in ---------------------------------------------------------------------------------

    def interrupt(self) -> None:
        """Barge-in: drop what is queued or composed for the utterance in flight; the stream lives on.

        Whatever is pushed after it belongs to the next utterance, however soon it comes, and
        nothing of the dropped utterance comes out of `run()` after it: not what production or a
        read had under way, nor the picture of a voice a consumer has.  End markers and errors
        already on the output path are kept, so a consumer still gets them.
        """
        if not self._running:
            return
        self._barge_ins += 1
        self._out_cut = self._out_takes
        self._drain_queue(self._in_queue)
        _keep_only(self._out_queue, _terminal)
        kept = [entry for entry in self._out_slot if _terminal(entry[1])]
        self._out_slot.clear()
        self._out_slot.extend(kept)
        self._sync_pend.clear()
        if self._playout is not None:
            _keep_only(self._playout, _terminal)
            self._playout_reset = True
            self._arrival_dropped()
            self._m2_r0 = None
        self._interrupt_event.set()

    @staticmethod
    def _drain_queue(q) -> None:
        """Empty the event-loop queue `q` without waiting, discarding what it held."""
        _take_all(q)

    def _barge_in_count(self) -> int:
        """Barge-ins so far on this session."""
        return getattr(self, "_barge_ins", 0)

    # -- stop -------------------------------------------------------------------------------------

    async def stop(self) -> None:
        """End the running stream (the producer and the playout clock); the model stays loaded.

        Waits up to 5 s for the producer (then cancels it and waits 1 s more) while the output is
        discarded, and leaves the output queue empty.  Every iterator of `run()` still going ends,
        however many there are (the first ones raising the errors the producer had handed down
        and they had not read).  A producer task that ended with an error has that error raised
        here, once the stream is cleared.  When the calling task is cancelled while `stop()`
        waits, the steps still complete and the cancellation is raised again at the end.
        """
        if not self._running:
            return
        asyncio = _av.asyncio
        me = asyncio.current_task()
        cancels0 = me.cancelling() if me is not None else 0
        self._stop_event.set()
        try:
            self._in_queue.put_nowait(VideoControl(end_of_speech=True))
        except asyncio.QueueFull:
            pass
        kept = []  # end markers and errors taken off the output path meanwhile
        failure = None
        producer = self._producer_task
        if producer is not None:
            drain = asyncio.ensure_future(self._drain_out_queue_until(producer, kept=kept))
            try:
                await asyncio.wait_for(producer, _STOP_WAIT_S)
            except asyncio.TimeoutError:
                producer.cancel()
                try:
                    await asyncio.wait_for(producer, _STOP_CANCEL_WAIT_S)
                except (asyncio.TimeoutError, asyncio.CancelledError):
                    pass
                except Exception as exc:
                    failure = exc
            except asyncio.CancelledError:
                pass
            except Exception as exc:
                failure = exc
            drain.cancel()
            try:
                await drain
            except (asyncio.CancelledError, Exception):
                pass
        self._producer_task = None
        emitter = self._emitter_task
        if emitter is not None:
            if not emitter.done():
                emitter.cancel()
                try:
                    await emitter
                except (asyncio.CancelledError, Exception):
                    pass
            self._emitter_task = None
        self._playout = None
        self._running = False
        kept.extend(it for it in _take_all(self._out_queue) if _terminal(it))
        kept.extend(it for _, it in self._out_slot if _terminal(it))
        self._out_slot.clear()
        self._end_iterators([it for it in kept if isinstance(it, BaseException)])
        if me is not None and me.cancelling() > cancels0:
            raise asyncio.CancelledError()
        if failure is not None:
            raise failure

    async def _drain_out_queue_until(self, producer_task, *, kept=None) -> None:
        """Discard what production puts on the output queue until `producer_task` is done.

        End markers and errors taken are appended to `kept` (when given) for the consumers."""
        asyncio = _av.asyncio
        while not producer_task.done():
            try:
                item = await asyncio.wait_for(self._out_queue.get(), _STOP_DRAIN_READ_S)
            except asyncio.TimeoutError:
                continue
            except asyncio.CancelledError:
                return
            if kept is not None and _terminal(item):
                kept.append(item)

    def _end_iterators(self, owed) -> None:
        """End every iterator of `run()` on the stream that ends now, however many there are:
        each takes one of the errors `owed` to it (the errors the producer had handed down and
        a stop took off the output path), or else ends.  Nothing goes on the output queue, so
        nothing is left there to end an iterator of a later stream."""
        end = self._stream_end
        if end is not None and not end.done():
            end.set_result(list(owed))

    # -- teardown ---------------------------------------------------------------------------------

    def _end_stream_before_close(self) -> None:
        """End the stream without waiting: cancel the tasks, leave only the end marker queued."""
        if not getattr(self, "_running", False):
            return
        ev = getattr(self, "_stop_event", None)
        if ev is not None:
            try:
                ev.set()
            except Exception:
                pass
        for name in ("_producer_task", "_emitter_task"):
            task = getattr(self, name, None)
            setattr(self, name, None)
            if task is not None and not task.done():
                try:
                    task.cancel()
                except Exception:
                    pass
        self._playout = None
        self._running = False
        self._out_slot.clear()
        self._end_iterators(())
        try:
            self._drain_queue(self._out_queue)
            self._out_queue.put_nowait(_av._STREAM_END)
        except Exception:
            pass

    def _close_runtime(self) -> None:
        """Retire the engine thread (waiting for its call in progress), then close the runtime.

        A runtime in a host process is closed first: an engine call may be waiting on a host that
        no longer answers, and only ending the host releases it, so the runtime's close (bounded
        by its own time-outs) comes before the wait for the engine thread."""
        ex = getattr(self, "_engine_executor", None)
        self._engine_executor = None
        rt = self._runtime
        if self._runs_in_host():
            _close_quietly(rt)
            if ex is not None:
                ex.shutdown(wait=True)
            return
        if ex is not None:
            ex.shutdown(wait=True)
        _close_quietly(rt)

    def _runs_in_host(self) -> bool:
        """The loaded model renders in a host process of its own (mirovex-2)."""
        from velmoria.halmsey import ENGINE_MIROVEX2

        return getattr(self, "_engine_id", None) == ENGINE_MIROVEX2

    def cleanup(self) -> None:
        """End the session at once: end the stream (a consumer in `run()` finishes), retire the
        engine thread, release the runtime and drop the model.  Blocks while an engine call runs."""
        self._teardowns += 1
        self._end_stream_before_close()
        self._close_runtime()
        if self._fixture is None:
            return
        self._fixture = None
        self._runtime = None

    async def shutdown(self) -> None:
        """Stop the stream, then release the runtime and drop the model.

        The runtime is released even when the stop fails or is cancelled; that error or
        cancellation is raised afterwards."""
        self._teardowns += 1
        try:
            await self.stop()
        finally:
            self._close_runtime()
            self._runtime = None
            self._fixture = None

    # -- properties -------------------------------------------------------------------------------

    @property
    def frame_width(self):
        """Width of the frames `run()` yields: the output width, else the model's; None unloaded."""
        if self._fixture is None:
            return None
        if self._output_size is not None:
            return int(self._output_size[0])
        return int(self._fixture.frame_width)

    @property
    def frame_height(self):
        """Height of the frames `run()` yields: the output height, else the model's; None unloaded."""
        if self._fixture is None:
            return None
        if self._output_size is not None:
            return int(self._output_size[1])
        return int(self._fixture.frame_height)

    @property
    def sample_rate(self) -> int:
        """Rate of the audio that frames carry: always 16000."""
        return _av._SAMPLE_RATE_HZ

    @property
    def fps(self) -> int:
        """Frame rate of the stream: the model's own (sample rate over samples per tick)."""
        return self._engine_fps

    @property
    def _engine_fps(self) -> int:
        fx = self._fixture
        if fx is None:
            return _av._FPS
        try:
            spt = int(fx.audio_samples_per_tick)
            sr = int(fx.audio_sample_rate)
        except Exception:
            return _av._FPS
        if spt > 0 and sr > 0:
            return max(1, sr // spt)
        return _av._FPS

    @property
    def samples_per_tick(self) -> int:
        """Audio samples per frame of the loaded model."""
        if self._fixture is None:
            raise RuntimeNotReadyError(_NOT_LOADED)
        return int(self._fixture.audio_samples_per_tick)

    class _SettingsProxy:
        """The settings the LiveKit plugin reads."""

        FPS = _av._FPS
        INPUT_SAMPLE_RATE = _av._SAMPLE_RATE_HZ
        PROCESS_IDLE_VIDEO = False
        ALLOW_VIDEO_SCRIPT_UPDATE = True
        OUTPUT_WIDTH = 1280

        def __init__(self, fps=_av._FPS):
            self.FPS = int(fps)

    @property
    def settings(self):
        """A new settings view whose `FPS` is the stream's frame rate."""
        return self._SettingsProxy(fps=self._engine_fps)

    @property
    def video_graph(self):
        """Always None: the native runtime has no video graph."""
        return None

    @property
    def transaction_id(self) -> str:
        """The session's transaction id (a random UUID), made on first read."""
        if not getattr(self, "_transaction_id", None):
            self._transaction_id = str(uuid.uuid4())
        return self._transaction_id

    def _regenerate_transaction_id(self) -> None:
        self._transaction_id = str(uuid.uuid4())

    async def start(self, **kwargs) -> None:
        """Nothing to start: `create` loads the model and `run()` starts the stream."""
        return None

    def set_identity(self, identity) -> None:
        """Nothing to set: an avatar's face is fixed when its model is packed."""
        return None

    # -- first frame ------------------------------------------------------------------------------

    def get_first_frame(self):
        """A frame whose shape is that of the frames to come (blank at the output size when one is
        set, else the runtime's first frame), or None when no model is loaded.  Blocks up to 1 s."""
        if self._fixture is None or self._runtime is None:
            _av._log.warning("velmoria: no first frame — no model is loaded "
                             "(await AsyncVelmoria.create(model_path=...))")
            return None
        np = _av.np
        if self._output_size is not None:
            width, height = int(self._output_size[0]), int(self._output_size[1])
            return np.zeros((height, width, 3), dtype=np.uint8)
        frame = self._wait_source_frame(_av._FIRST_FRAME_WAIT_S)
        if frame is not None:
            return frame
        try:
            width = int(self._fixture.frame_width)
            height = int(self._fixture.frame_height)
        except Exception as exc:
            _av._log.warning("velmoria: no first frame — this model cannot say how big a frame "
                             "is (%s: %s)", type(exc).__name__, exc)
            return None
        if width > 0 and height > 0:
            _av._log.warning("velmoria: the engine produced no resting frame in %.1fs; reporting "
                             "this model's own %dx%d geometry with a blank frame so the session "
                             "can still start", _av._FIRST_FRAME_WAIT_S, width, height)
            return np.zeros((height, width, 3), dtype=np.uint8)
        _av._log.warning("velmoria: no first frame — this model reports a %dx%d frame size",
                         width, height)
        return None

    def _wait_source_frame(self, timeout_s):
        """Poll the runtime for its first frame until `timeout_s` has passed; the frame or None."""
        time = _av.time
        deadline = time.monotonic() + (timeout_s if timeout_s > 0.0 else 0.0)
        error = None
        while True:
            try:
                frame = self._runtime.get_source_frame(0)
            except Exception as exc:
                error = exc
                frame = None
            if frame is not None and getattr(frame, "size", 0) > 0:
                return frame
            if time.monotonic() >= deadline:
                break
            time.sleep(_av._FIRST_FRAME_POLL_S)
        if error is not None:
            _av._log.warning("velmoria: the engine had no resting frame after %.1fs (%s: %s)",
                             timeout_s, type(error).__name__, error)
        return None

    # -- stream start -----------------------------------------------------------------------------

    async def _ensure_running(self) -> None:
        """Start the stream unless it runs: fresh stop and interrupt events, the playout queue and
        clock task for a mirovex-2 stream, then the producer task.  Never suspends."""
        if self._fixture is None or self._runtime is None:
            raise RuntimeNotReadyError(_NO_FIXTURE)
        if self._running:
            return
        asyncio = _av.asyncio
        # Whatever an earlier stream left on the output path (the end marker of a teardown) must
        # not end or fail this one.
        self._drain_queue(self._out_queue)
        self._out_slot.clear()
        # A rendering call that an earlier stop gave up on may still run on the engine thread; the
        # new producer resets the runtime on this thread, so that call must have returned (an
        # iterator of run() has waited for it without holding the loop, `_until_startable`).
        self._wait_engine_idle()
        self._stop_event = asyncio.Event()
        self._interrupt_event = asyncio.Event()
        loop = asyncio.get_running_loop()
        self._stream_end = loop.create_future()
        self._running = True
        if self._is_m2_stream():
            self._playout = asyncio.Queue()
            self._playout_reset = False
            self._emitter_task = loop.create_task(self._emit_clock(), name=_CLOCK_TASK)
        self._producer_task = loop.create_task(self._produce_frames(), name=_PRODUCER_TASK)

    async def _until_startable(self) -> None:
        """Wait, without holding the event loop, until a new stream may start: while no stream
        runs, every model replacement under way ends first (the stream takes the model the session
        holds once the last has ended), and so does an engine call that an earlier stop gave up on
        (the new producer resets the runtime on this thread).  Returns without suspending when
        neither is under way, and at once while a stream runs."""
        asyncio = _av.asyncio
        while not self._running:
            if self._swapping:
                await asyncio.wait(tuple(self._swapping))
                continue
            call = self._engine_last
            if call is None or call.done():
                return
            await self._engine_quiet()

    # -- stream kind and runtime refresh ----------------------------------------------------------

    def _fresh_runtime(self, fx):
        """The runtime for the next utterance: the same one reset on a second-generation stream,
        else a new runtime on `fx`."""
        if self._is_v2_stream():
            rt = self._runtime
            self._wait_engine_idle()
            try:
                rt.reset_stream()
            except Exception as exc:
                _av._log.warning("velmoria: could not reset the engine between utterances (%s: %s)",
                                 type(exc).__name__, exc)
            return rt
        return _av._core.Runtime(fx)

    def _is_m2_stream(self) -> bool:
        """A mirovex-2 model streamed at its own size: paced by the playout clock."""
        from velmoria.halmsey import ENGINE_MIROVEX2

        if getattr(self, "_engine_id", None) != ENGINE_MIROVEX2:
            return False
        return self._output_size is None

    def _is_v2_stream(self) -> bool:
        """A second-generation engine: one runtime for the session, a tail drain at end of speech."""
        from velmoria._dorvik import is_v2_engine

        return bool(is_v2_engine(getattr(self, "_engine_id", None)))

    # -- engine thread ----------------------------------------------------------------------------

    async def _engine(self, fn, *args):
        """Run `fn(*args)` on the session's one engine thread and return its result."""
        ex = self._engine_executor
        if ex is None:
            ex = concurrent.futures.ThreadPoolExecutor(max_workers=1,
                                                       thread_name_prefix=_ENGINE_THREAD)
            self._engine_executor = ex
        asyncio = _av.asyncio
        loop = asyncio.get_running_loop()
        call = ex.submit(fn, *args)
        self._engine_last = call
        return await asyncio.wrap_future(call, loop=loop)

    def _wait_engine_idle(self) -> None:
        """Block until the engine thread has returned from every call handed to it."""
        call = self._engine_last
        if call is not None and not call.done():
            concurrent.futures.wait([call])

    async def _engine_quiet(self) -> None:
        """Wait, without holding the event loop, until the engine thread is idle."""
        call = self._engine_last
        if call is not None and not call.done():
            loop = _av.asyncio.get_running_loop()
            await loop.run_in_executor(None, concurrent.futures.wait, [call])
