"""The mirovex-2 engine front-end.

`Mirovex2Engine` runs the renderer host ``reelhost_stream render-stream <bundle>`` as a
child process and speaks its frame protocol: 16 kHz speech goes in as records of 32-bit
floats on the host's standard input, RGB888 frame records come back on its standard
output. A reader thread keeps taking frames off the pipe while audio is written, so the
two sides never stall each other.

Writes to the host never block: its input is non-blocking and a write waits for room in
short polls, so a host that stops reading can always be ended, and a close never waits on
a writer. A host that sends nothing for `_STALL_S` seconds while it owes frames is taken
for frozen: it is killed and the engine stays failed. Engines still open when the program
ends are closed before the interpreter finalises, while their reader threads can still
run to the end of the host's output.
"""

from __future__ import annotations

import atexit
import collections
import json
import logging
import operator
import os
import queue
import select
import struct
import subprocess
import sys
import threading
import time
import weakref

import numpy as np

from .._errors import _ONE_AT_A_TIME, _REPLACED
from .._files import read_into
from .._speech import whole_samples

__all__ = ["Mirovex2Engine"]

_log = logging.getLogger("velmoria")

# Protocol words (little-endian 32-bit).
_FLUSH = struct.pack("<I", 0xFFFFFFFF)
_RESET = struct.pack("<I", 0xFFFFFFFE)
_END_OF_FLUSH = -1
_RECORD_SAMPLES = 25600         # samples per record sent (1.6 s; the host takes up to 2**24)
_SR = 16000
_READY_LIMIT = 65536            # longest READY line read before giving up on the host
# Seconds a host is given to end on SIGTERM (it deletes its staged model copies and says why)
# before it is killed outright.
_TERM_GRACE = 2.0
_STDERR_TAIL = 200
# Seconds a closed host is given to end by itself once its input is closed, before SIGTERM.
_CLOSE_S = 10.0
# Seconds a wait on the host (for its frames, or for room in its input) may go with nothing
# from it before the host counts as frozen. The live runtime waits by the same limit.
_STALL_S = 60.0
# How often a write that waits for room in the host's input looks at the clock and the close.
_WRITE_POLL_S = 0.05
# Seconds a close waits for a writer to leave the host's input before it goes on without it.
_WRITER_LEAVE_S = 2.0
# Seconds a reader thread is given to finish once its host has ended.
_READER_JOIN_S = 5.0

# Queue items of the reader thread: frames are (index, array) pairs, end-of-flush markers
# (_MARK, how many markers have been read).
_MARK = "mark"
_EOF = "eof"

# FATAL lines of the host that mean "this machine lacks a piece", not "the avatar is bad".
_UNAVAILABLE_HINTS = (
    "no pairguard.py",
    "is NOT on this machine",
    "no engine shared-enc.tflite was found",
)

# What a render hears when it cannot go on because of another render on the same engine (on the
# words that the renders of every engine share, `_ONE_AT_A_TIME` and `_REPLACED`).
_STOPPED = ("this render was stopped when another render on this avatar ended early \u2014 "
            f"{_ONE_AT_A_TIME}")
_BUSY = f"another render is running on this avatar \u2014 {_ONE_AT_A_TIME}"
_STALLED = ("the mirovex-2 renderer stopped answering and was ended \u2014 open the avatar "
            "again to render")
_CLOSED = "the mirovex-2 engine is closed"

# Every engine whose host may still run; closed at exit, before the interpreter finalises.
_LIVE = weakref.WeakSet()


def _close_live():
    for eng in list(_LIVE):
        try:
            eng.close()
        except Exception:  # noqa: BLE001 - the program is ending; the next engine still closes
            pass


atexit.register(_close_live)


def _host_command(bundle):
    """Command line that starts the renderer host on `bundle`."""
    try:
        from ._apple import bundled_host

        apple = bundled_host()
    except Exception:  # noqa: BLE001 - a broken Apple probe only means "no Apple host"
        apple = None
    if apple is not None:
        return [os.fspath(apple), "render-stream", bundle]
    exe_dir = os.path.dirname(os.path.abspath(sys.executable))
    for name in ("reelhost_stream", "reelhost_stream.exe"):
        prog = os.path.join(exe_dir, name)
        if os.path.isfile(prog) and os.access(prog, os.X_OK):
            return [prog, "render-stream", bundle]
    return [
        sys.executable,
        "-c",
        "from velmoria._mirovex2._host.entry import console_main; console_main()",
        "render-stream",
        bundle,
    ]


def _thread_count(threads):
    """The `threads` argument as a count for ``--threads`` (0: the host chooses)."""
    if threads is None:
        return 0
    try:
        if isinstance(threads, bool):
            raise TypeError
        threads = operator.index(threads)
    except TypeError:
        what = type(threads).__name__
        raise TypeError(f"threads must be an integer or None, not {what}") from None
    if threads < 0:
        raise ValueError(f"threads must be 0 (the host chooses) or more, not {threads}")
    return threads


def _stop_process(proc, grace=_TERM_GRACE):
    """End a host process and reap it: SIGTERM, then SIGKILL if it is still there after
    ``grace`` seconds. A stopped process gets its SIGTERM only once it runs again, so it is
    the SIGKILL that ends a frozen host."""
    if proc.poll() is None:
        try:
            proc.terminate()
            proc.wait(timeout=grace)
        except (subprocess.TimeoutExpired, OSError):
            pass
        if proc.poll() is None:
            proc.kill()
    proc.wait()


def _kill_process(proc):
    """SIGKILL a host at once and reap it."""
    if proc.poll() is None:
        try:
            proc.kill()
        except OSError:
            pass
    proc.wait()


def _session_errors():
    from velmoria._session import EngineFailed, EngineUnavailable

    return EngineFailed, EngineUnavailable


def _engine_failed(message, detail):
    engine_failed, _ = _session_errors()
    return engine_failed(message, detail)


class _Counts:
    """What the reader thread has taken off the host's output: end-of-flush markers, and every
    record and marker (the sign that the host is alive)."""

    __slots__ = ("marks", "beat")

    def __init__(self):
        self.marks = 0
        self.beat = 0


def _stdout_reader(stream, out, frame_shape_box, ready_event, counts):
    """Read the READY line, then frame records and end-of-flush markers, until EOF.

    `counts.marks` counts the end-of-flush markers read; it is raised before the marker is
    queued (as the pair (_MARK, count)), so a consumer that finds the count short knows that a
    marker is still to come.
    """
    try:
        line = stream.readline(_READY_LIMIT)
        out.put(("ready", line))
        if not line.endswith(b"\n"):
            out.put(_EOF)
            return
        ready_event.wait()
        shape = frame_shape_box[0]
        if shape is None:            # the engine refused the announcement
            return
        nbytes = shape[0] * shape[1] * shape[2]
        head = bytearray(4)
        hview = memoryview(head)
        while True:
            if read_into(stream, hview) < 4:
                break
            (idx,) = struct.unpack("<i", head)
            if idx == _END_OF_FLUSH:
                counts.marks += 1
                counts.beat += 1
                out.put((_MARK, counts.marks))
                continue
            if idx < 0:
                out.put(("error", f"bad frame header {idx}"))
                break
            buf = np.empty(nbytes, dtype=np.uint8)
            if read_into(stream, memoryview(buf)) < nbytes:
                break
            counts.beat += 1
            out.put((idx, buf.reshape(shape)))
    except (OSError, ValueError) as e:
        out.put(("error", f"reading frames failed: {e}"))
    out.put(_EOF)


def _stderr_reader(stream, tail):
    """Keep the last lines the host writes on standard error (and log them at debug)."""
    try:
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            tail.append(text)
            _log.debug("%s", text)
    except (OSError, ValueError):
        pass


class Mirovex2Engine:
    """Engine adapter over a mirovex-2 renderer host process.

    `frames(chunks)` turns chunks of 16 kHz mono 16-bit PCM into RGB frames of shape
    (height, width, 3), one frame per 800 samples of speech (rounded up); `interrupt()`
    resets the host's stream; `close()` ends the host process.

    The host renders one stream, so the engine renders one clip at a time: a render that is
    suspended when a newer one starts fails if it is resumed, and a render started while
    another thread is inside one is refused.

    `threads` is how many threads the host's model interpreters use (``--threads N``); None
    or 0 lets the host choose (its TESKAL_THREADS variable, else the usable cores).
    `stall_timeout` is how many seconds the host may send nothing while it owes frames before
    it counts as frozen (None: `_STALL_S`); `close_timeout` how long a closed host may take to
    end by itself (None: `_CLOSE_S`).
    """

    def __init__(self, source, *, start_timeout=300.0, close_timeout=None, threads=None,
                 stall_timeout=None):
        engine_failed, engine_unavailable = _session_errors()
        threads = _thread_count(threads)
        self._proc = None
        self._closed = True
        self._closing = True         # writes stop at once (set by every road that ends the host)
        self._dead = None            # (message, detail) that every later call raises
        self._close_timeout = _CLOSE_S if close_timeout is None else float(close_timeout)
        self._stall_s = _STALL_S if stall_timeout is None else float(stall_timeout)
        self._tail = collections.deque(maxlen=_STDERR_TAIL)
        self._items = queue.Queue()
        # Flush words sent, and what the reader thread has read. A render is in step with the
        # host once every flush has its marker and the queue holds nothing older.
        self._flushes_sent = 0
        self._counts = _Counts()
        self._unflushed = False      # audio sent since the last flush
        # True once a write to the host was cut short (say by Ctrl-C) in the middle of a
        # record: the host's place in the stream is then unknown and the engine is unusable.
        self._lost = False
        # Renders: the newest one's number; the thread inside a render, with that render's
        # number (None between frames); the renders not yet finished, each with why it was
        # replaced (None while it is the newest); the threads whose next interrupt belongs
        # to a render that was refused or replaced rather than to the stream; and, per thread,
        # the number of the render that last ended on it.
        # Lock order: `_lock` may be taken while holding `_wlock`, never the other way round.
        # A render abandoned in a reference cycle ends whenever the garbage collector gets to
        # it, inside any region of `_lock` on any thread (so `_lock` is re-entrant), and its
        # end runs `interrupt()` there: an interrupt therefore only ever tries `_wlock`, and
        # nothing else waits for `_wlock` while holding `_lock` but a close that the collector
        # runs, whose wait is bounded.
        self._lock = threading.RLock()
        self._run_id = 0
        self._inside = None
        self._replaced = {}
        self._skip = set()
        self._here = threading.local()
        self._wlock = threading.Lock()   # the host's input: one whole record at a time
        self.frames_per_second = 20
        self.stop_reason = "not started"
        self.color = None

        bundle = os.path.abspath(os.fspath(source))
        cmd = _host_command(bundle)
        if threads:
            cmd = [*cmd, "--threads", str(threads)]
        try:
            self._proc = subprocess.Popen(
                cmd,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                close_fds=True,
            )
        except OSError as e:
            raise engine_unavailable(
                "the mirovex-2 renderer could not be started on this machine",
                f"{cmd[0]}: {e}",
            ) from None
        self._closed = False
        self._closing = False
        _LIVE.add(self)
        self._stdin_fd = self._proc.stdin.fileno()
        os.set_blocking(self._stdin_fd, False)
        self._shape_box = [None]
        self._ready_evt = threading.Event()
        self._err_thread = threading.Thread(
            target=_stderr_reader, args=(self._proc.stderr, self._tail),
            name="velmoria-m2-stderr", daemon=True)
        self._out_thread = threading.Thread(
            target=_stdout_reader,
            args=(self._proc.stdout, self._items, self._shape_box, self._ready_evt,
                  self._counts),
            name="velmoria-m2-reader", daemon=True)
        self._err_thread.start()
        self._out_thread.start()

        try:
            self._await_ready(start_timeout, engine_failed, engine_unavailable)
        except BaseException:
            self._ready_evt.set()
            self._kill()
            raise
        self._ready_evt.set()
        self.stop_reason = "ready"

    # ------------------------------------------------------------------ start-up

    def _await_ready(self, timeout, engine_failed, engine_unavailable):
        try:
            item = self._items.get(timeout=timeout)
        except queue.Empty:
            raise engine_failed(
                "the mirovex-2 renderer did not get ready in time",
                f"no READY line within {timeout:g} s; {self._stderr_summary()}",
            ) from None
        line = item[1] if isinstance(item, tuple) and item[0] == "ready" else b""
        if not line:
            raise self._startup_error(engine_failed, engine_unavailable)
        if not line.startswith(b"READY ") or not line.endswith(b"\n"):
            raise engine_failed(
                "the mirovex-2 renderer answered in a way this package does not understand",
                f"expected a READY line, got {line[:200]!r}")
        try:
            info = json.loads(line[6:].decode("utf-8"))
            fps = info["fps"]
            width = info["width"]
            height = info["height"]
            rate = info["sample_rate"]
        except (ValueError, KeyError, TypeError) as e:
            raise engine_failed(
                "the mirovex-2 renderer answered in a way this package does not understand",
                f"bad READY line {line[:200]!r}: {e}") from None
        for name, v in (("fps", fps), ("width", width), ("height", height)):
            if type(v) is not int or v <= 0:
                raise engine_failed(
                    "the mirovex-2 renderer answered in a way this package does not understand",
                    f"READY {name}={v!r}")
        if rate != _SR:
            raise engine_failed(
                "the mirovex-2 renderer answered in a way this package does not understand",
                f"READY sample_rate={rate!r}, this front-end sends {_SR} Hz")
        self.frames_per_second = fps
        self.frame_shape = (height, width, 3)
        self.color = info.get("color")
        self._spf = _SR // fps
        self._shape_box[0] = self.frame_shape

    def _startup_error(self, engine_failed, engine_unavailable):
        """The host ended before its READY line: turn its exit into a clear error."""
        code = self._wait_exit(self._close_timeout)
        fatal = self._fatal_line()
        detail = fatal or self._stderr_summary(code)
        if fatal is not None and any(h in fatal for h in _UNAVAILABLE_HINTS):
            return engine_unavailable(
                "this avatar needs a part of the mirovex-2 engine that is not on this machine",
                detail)
        if fatal is not None or code == 3:
            return engine_failed("the mirovex-2 renderer could not load that avatar", detail)
        if any("No module named" in t and "ai_edge_litert" in t for t in self._tail):
            return engine_unavailable(
                "the mirovex-2 renderer cannot run here: the LiteRT runtime is not installed",
                detail)
        return engine_failed("the mirovex-2 renderer could not start", detail)

    # ------------------------------------------------------------------ helpers

    def _wait_exit(self, timeout):
        try:
            code = self._proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._err_thread.join(timeout=2.0)
        return code

    def _fatal_line(self):
        for text in reversed(self._tail):
            pos = text.find("FATAL: ")
            if pos >= 0:
                return text[pos:]
        return None

    def _stderr_summary(self, code=None):
        last = next((t for t in reversed(self._tail) if t.strip()), None)
        parts = []
        if code is not None:
            parts.append(f"exit status {code}")
        parts.append(f"last message: {last}" if last else "no message on standard error")
        return "; ".join(parts)

    def _dead_error(self):
        """A new error for the host's end: a stored one would keep the frames of its first
        raise, and this engine with them, alive for as long as anyone holds it."""
        return _engine_failed(*self._dead)

    def _closed_error(self):
        return _engine_failed(_CLOSED, "close() was called")

    def _set_dead(self, message, detail, reason):
        with self._lock:
            if self._dead is None:
                self._dead = (message, detail)
                self.stop_reason = reason

    def _died(self, why=None, wait=True):
        """Record that the host is gone (or no longer speaks the protocol) and return the
        error to raise. `wait`: the host is ending by itself, so its exit status is worth
        waiting for; otherwise a host that still runs is ended at once."""
        if self._dead is None and self._closed:
            return self._closed_error()
        if self._dead is None:
            code = self._wait_exit(self._close_timeout if wait else 0.0)
            if code is None:         # alive but no longer speaking the protocol
                _stop_process(self._proc)
                code = self._wait_exit(self._close_timeout)
            detail = self._fatal_line() or self._stderr_summary(code)
            if why:
                detail = f"{why}; {detail}"
            self._set_dead("the mirovex-2 renderer stopped unexpectedly", detail, "host-ended")
        return self._dead_error()

    def _stalled(self):
        """The host sent nothing for the stall limit while it owed output: it is frozen. Kill
        it (a stopped process ignores SIGTERM) and fail now and in every later call."""
        self._set_dead(
            _STALLED,
            f"nothing came from the renderer for {self._stall_s:g} s while it owed frames; "
            "it was ended",
            "host-stalled")
        _kill_process(self._proc)
        return self._dead_error()

    def _check_usable(self):
        if self._closed:
            raise self._closed_error()
        if self._lost and self._dead is None:
            _stop_process(self._proc)
            raise self._died("a write to the renderer was cut short in the middle of a record")
        if self._dead is not None:
            raise self._dead_error()

    def _write_all(self, data):
        """Write all of `data` to the host's input, waiting in short polls for room; gives up
        when the engine closes, and when the host neither reads nor writes for the stall
        limit."""
        view = memoryview(data).cast("B")
        fd = self._stdin_fd
        poller = None
        beat = self._counts.beat
        since = time.monotonic()
        while view:
            if self._closing:
                raise self._closed_error() if self._dead is None else self._dead_error()
            try:
                n = os.write(fd, view)
            except BlockingIOError:
                n = 0
            if n:
                view = view[n:]
                since = time.monotonic()
                continue
            if poller is None:
                poller = select.poll()
                poller.register(fd, select.POLLOUT)
            poller.poll(_WRITE_POLL_S * 1000)
            if self._counts.beat != beat:
                beat = self._counts.beat
                since = time.monotonic()
            elif time.monotonic() - since > self._stall_s:
                raise self._stalled()

    def _send(self, *parts, flush_word=False, run=None):
        """Write one whole record; a flush word is counted before it goes.

        With `run` (an interrupt's reset), the record goes only while `run` is still the newest
        render number and the host's input is free at once; the answer says whether it went. The
        caller may hold `_lock` (the collector ends renders inside its regions), so this never
        waits for the input: whoever holds it is a newer render, another reset or `close()`, and
        the reset has nothing to add to any of them. The number is read while holding the input
        and without `_lock`: renders number themselves under `_lock` before their first write,
        so every record of a render that starts later follows this one."""
        engine_failed, _ = _session_errors()
        try:
            if not self._wlock.acquire(blocking=run is None):
                return False
            try:
                if run is not None and run != self._run_id:
                    return False
                if flush_word:
                    self._flushes_sent += 1
                    self._unflushed = False
                for p in parts:
                    self._write_all(p)
            finally:
                self._wlock.release()
        except engine_failed:
            raise                    # closed or frozen: already the error to raise
        except (BrokenPipeError, ConnectionResetError, ValueError, OSError) as e:
            raise self._died(f"writing to the renderer failed: {e}") from None
        except BaseException:
            # KeyboardInterrupt and the like: how much of the record went out is unknown.
            self._lost = True
            raise
        return True

    def _next_item(self, wait=None):
        """The next item off the host's output. `wait`: seconds the host may send nothing
        before it counts as frozen (None: wait as long as it takes)."""
        try:
            item = self._items.get(timeout=wait)
        except queue.Empty:
            raise self._stalled() from None
        if item == _EOF:
            self._items.put(_EOF)    # every later reader sees the end too
            raise self._died()
        if isinstance(item, tuple) and item[0] == "error":
            raise self._died(item[1], wait=False)
        return item

    def _in_step(self):
        """True once the marker of the last flush sent has been read off the pipe."""
        return self._counts.marks >= self._flushes_sent

    def _sync(self):
        """Drop whatever output an abandoned run left in the pipe.

        The host writes nothing after an end-of-flush marker until it gets more audio, so once
        the marker of the last flush has been read, everything still queued is stale.
        """
        if self._unflushed:
            self._send(_FLUSH, flush_word=True)
        while not self._in_step():
            self._next_item(self._stall_s)
        while True:
            try:
                item = self._items.get_nowait()
            except queue.Empty:
                break
            if item == _EOF or (isinstance(item, tuple) and item[0] == "error"):
                self._items.put(item)
                self._next_item()    # raises the host's end

    # ------------------------------------------------------------------ renders

    def _replace(self, why):
        """Make the newest render stale (under the lock); returns the new render number."""
        if self._run_id in self._replaced:   # still running (suspended): it hears why
            self._replaced[self._run_id] = why
        self._run_id += 1
        return self._run_id

    def _begin(self):
        """Start a render on this thread; refused while another thread is inside one."""
        me = threading.get_ident()
        with self._lock:
            self._skip.discard(me)
            if self._inside is not None and self._inside[0] != me:
                self._skip.add(me)
                raise _engine_failed(
                    _BUSY, "a render was started while another thread was inside one")
            run = self._replace(_REPLACED)
            self._replaced[run] = None
            self._inside = (me, run)
            return run

    def _resume(self, run):
        """Go on with render `run` after a frame: it fails if a newer one has started since."""
        me = threading.get_ident()
        with self._lock:
            if run != self._run_id:
                self._skip.add(me)
                why = self._replaced.get(run) or _REPLACED
                raise _engine_failed(
                    why, f"render {run} was resumed after render {self._run_id} had started")
            self._inside = (me, run)

    def _leave(self, run):
        with self._lock:
            if self._inside == (threading.get_ident(), run):
                self._inside = None

    # ------------------------------------------------------------------ adapter

    def frames(self, chunks):
        """Yield the RGB frames of the speech in `chunks` (bytes of 16-bit PCM)."""
        run = self._begin()
        try:
            yield from self._render(run, chunks)
        finally:
            self._leave(run)
            with self._lock:
                self._replaced.pop(run, None)
                self._here.run = run

    def _render(self, run, chunks):
        self._check_usable()
        self.stop_reason = "unfinished"
        self._sync()
        self._send(_RESET)

        spf = self._spf
        fed = 0                      # samples sent in this run
        given = 0                    # frames handed out in this run
        held = collections.deque()   # frames beyond the audio sent so far

        def take_ready(block):
            nonlocal given
            out = []
            while True:
                if not block and self._items.empty():
                    break
                item = self._next_item(self._stall_s if block else None)
                if item[0] == _MARK:
                    if item[1] >= self._flushes_sent:
                        return out, True
                    continue             # the marker of an abandoned run's flush
                held.append(item[1])
                while held and given < -(-fed // spf):
                    out.append(held.popleft())
                    given += 1
            return out, False

        def hand_out(out):
            for fr in out:
                self._leave(run)
                yield fr
                self._resume(run)

        for data in whole_samples(chunks):
            self._resume(run)        # the chunk source may have run another render
            if not len(data):
                continue
            pcm = np.frombuffer(data, dtype="<i2").astype("<f4")
            pcm *= np.float32(1.0 / 32768.0)
            for off in range(0, len(pcm), _RECORD_SAMPLES):
                rec = pcm[off:off + _RECORD_SAMPLES]
                self._unflushed = True
                self._send(struct.pack("<I", len(rec)), memoryview(rec).cast("B"))
                fed += len(rec)
                out, _ = take_ready(False)
                yield from hand_out(out)

        if fed == 0:
            self.stop_reason = "no-audio"
            return
        self._send(_FLUSH, flush_word=True)
        while True:
            out, done = take_ready(True)
            yield from hand_out(out)
            if done:
                break
        self.stop_reason = "end-of-audio"

    def interrupt(self):
        """Start a new stream on the host; audio not yet rendered is dropped.

        An interrupt that follows a render refused or replaced on this thread, or one that ended
        on this thread before a newer render started, or that comes while another thread is
        inside a render, belongs to no stream of its own and does nothing. The reset goes out only
        while no newer render has started since this interrupt's own stop (one that starts
        meanwhile begins its stream afresh), and only when the host's input is free at once: the
        collector may run an interrupt inside any region of `_lock`, on any thread, so it never
        waits for the input, which a newer render, another reset or `close()` may hold."""
        me = threading.get_ident()
        with self._lock:
            if me in self._skip:
                self._skip.discard(me)
                return
            if getattr(self._here, "run", self._run_id) != self._run_id:
                return
            if self._inside is not None and self._inside[0] != me:
                return
            stop = self._replace(_STOPPED)
        if self._closed or self._dead is not None or self._proc is None:
            return
        if self._lost:
            try:
                self._check_usable()
            except Exception:  # noqa: BLE001 - the next render reports it
                pass
            return
        try:
            if not self._send(_RESET, run=stop):
                return
        except Exception:  # noqa: BLE001 - an interrupt never fails; a dead host shows later
            pass
        self.stop_reason = "interrupted"

    def close(self):
        """End the host process: close its input, wait, and end it after a time-out.

        Bounded even when the host is frozen: a writer waiting for room in the host's input
        leaves at once, the input is closed, and after the close time-out the host gets
        SIGTERM and, a short grace later, SIGKILL. Its pipes and reader threads go with it."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        try:
            self._end_host(self._close_timeout)
        except BaseException:
            _kill_process(self._proc)    # a close cut short (Ctrl-C) still leaves no host behind
            raise

    def _kill(self):
        """End a host that failed to start: SIGTERM first, so that it deletes the model copies it
        staged while warming up, then SIGKILL after a short grace."""
        self._closed = True
        if self._proc is None:
            return
        self._end_host(0.0)

    def _end_host(self, timeout):
        """Stop the writers, close the host's input, give the host `timeout` seconds to end by
        itself, then SIGTERM and SIGKILL it; then release its output pipes and their readers."""
        proc = self._proc
        self._closing = True
        got = self._wlock.acquire(timeout=_WRITER_LEAVE_S)
        if not got:                  # a writer that does not leave: take the pipe from under it
            _kill_process(proc)
            got = self._wlock.acquire(timeout=_WRITER_LEAVE_S)
        if got:                      # never close a descriptor that another thread writes to
            try:
                proc.stdin.close()
            except Exception:  # noqa: BLE001 - the host may already be gone
                pass
            finally:
                self._wlock.release()
        if timeout > 0:
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        _stop_process(proc)
        self._finish_threads()
        _LIVE.discard(self)

    def _finish_threads(self):
        """Join the reader threads and close the pipes they read; a pipe whose reader is still
        inside a read stays open (closing it would wait for that reader).

        Not while the interpreter finalises: a daemon reader is then stopped wherever it
        stands, perhaps holding its pipe's lock, and the process's end closes the pipes."""
        if sys.is_finalizing():
            return
        for t, s in ((self._out_thread, self._proc.stdout), (self._err_thread, self._proc.stderr)):
            t.join(timeout=_READER_JOIN_S)
            if t.is_alive():
                continue
            try:
                s.close()
            except Exception:  # noqa: BLE001
                pass

    def __del__(self):
        proc = getattr(self, "_proc", None)
        if proc is not None and proc.poll() is None:
            try:
                proc.kill()
                proc.wait(timeout=5.0)
            except Exception:  # noqa: BLE001 - finalisation never raises
                pass
