"""The mirovex-2 engine front-end.

`Mirovex2Engine` runs the renderer host ``reelhost_stream render-stream <bundle>`` as a
child process and speaks its frame protocol: 16 kHz speech goes in as records of 32-bit
floats on the host's standard input, RGB888 frame records come back on its standard
output. A reader thread keeps taking frames off the pipe while audio is written, so the
two sides never stall each other.
"""

from __future__ import annotations

import collections
import json
import logging
import operator
import os
import queue
import struct
import subprocess
import sys
import threading

import numpy as np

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
    ``grace`` seconds."""
    if proc.poll() is None:
        try:
            proc.terminate()
            proc.wait(timeout=grace)
        except (subprocess.TimeoutExpired, OSError):
            pass
        if proc.poll() is None:
            proc.kill()
    proc.wait()


def _session_errors():
    from velmoria._session import EngineFailed, EngineUnavailable

    return EngineFailed, EngineUnavailable


def _stdout_reader(stream, out, frame_shape_box, ready_event, marks):
    """Read the READY line, then frame records and end-of-flush markers, until EOF.

    `marks[0]` counts the end-of-flush markers read; it is raised before the marker is queued
    (as the pair (_MARK, count)), so a consumer that finds the count short knows that a marker
    is still to come.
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
                marks[0] += 1
                out.put((_MARK, marks[0]))
                continue
            if idx < 0:
                out.put(("error", f"bad frame header {idx}"))
                break
            buf = np.empty(nbytes, dtype=np.uint8)
            if read_into(stream, memoryview(buf)) < nbytes:
                break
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

    `threads` is how many threads the host's model interpreters use (``--threads N``); None
    or 0 lets the host choose (its TESKAL_THREADS variable, else the usable cores).
    """

    def __init__(self, source, *, start_timeout=300.0, close_timeout=10.0, threads=None):
        engine_failed, engine_unavailable = _session_errors()
        threads = _thread_count(threads)
        self._proc = None
        self._closed = True
        self._dead = None            # the error every later call raises once the host is gone
        self._close_timeout = float(close_timeout)
        self._tail = collections.deque(maxlen=_STDERR_TAIL)
        self._items = queue.Queue()
        # Flush words sent, and end-of-flush markers read (counted by the reader thread). A
        # render is in step with the host once both agree and the queue holds nothing older.
        self._flushes_sent = 0
        self._marks = [0]
        self._unflushed = False      # audio sent since the last flush
        # True once a write to the host was cut short (say by Ctrl-C) in the middle of a
        # record: the host's place in the stream is then unknown and the engine is unusable.
        self._lost = False
        self._run_id = 0
        self._wlock = threading.Lock()   # one whole record at a time on the host's input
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
        self._shape_box = [None]
        self._ready_evt = threading.Event()
        self._err_thread = threading.Thread(
            target=_stderr_reader, args=(self._proc.stderr, self._tail),
            name="velmoria-m2-stderr", daemon=True)
        self._out_thread = threading.Thread(
            target=_stdout_reader,
            args=(self._proc.stdout, self._items, self._shape_box, self._ready_evt, self._marks),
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

    def _died(self, why=None):
        """Record that the host is gone and return the error to raise."""
        if self._dead is None and self._closed:
            engine_failed, _ = _session_errors()
            return engine_failed("the mirovex-2 engine is closed", "close() was called")
        if self._dead is None:
            engine_failed, _ = _session_errors()
            code = self._wait_exit(self._close_timeout)
            if code is None:         # alive but no longer speaking the protocol
                _stop_process(self._proc)
                code = self._wait_exit(self._close_timeout)
            detail = self._fatal_line() or self._stderr_summary(code)
            if why:
                detail = f"{why}; {detail}"
            self._dead = engine_failed("the mirovex-2 renderer stopped unexpectedly", detail)
            self.stop_reason = "host-ended"
        return self._dead

    def _check_usable(self):
        if self._closed:
            engine_failed, _ = _session_errors()
            raise engine_failed("the mirovex-2 engine is closed", "close() was called")
        if self._lost and self._dead is None:
            _stop_process(self._proc)
            raise self._died("a write to the renderer was cut short in the middle of a record")
        if self._dead is not None:
            raise self._dead

    def _send(self, *parts, flush_word=False):
        """Write one whole record (and flush the pipe); a flush word is counted before it goes."""
        stdin = self._proc.stdin
        try:
            with self._wlock:
                if flush_word:
                    self._flushes_sent += 1
                    self._unflushed = False
                for p in parts:
                    stdin.write(p)
                stdin.flush()
        except (BrokenPipeError, ConnectionResetError, ValueError, OSError) as e:
            raise self._died(f"writing to the renderer failed: {e}") from None
        except BaseException:
            # KeyboardInterrupt and the like: how much of the record went out is unknown.
            self._lost = True
            raise

    def _next_item(self):
        item = self._items.get()
        if item == _EOF:
            self._items.put(_EOF)    # every later reader sees the end too
            raise self._died()
        if isinstance(item, tuple) and item[0] == "error":
            raise self._died(item[1])
        return item

    def _in_step(self):
        """True once the marker of the last flush sent has been read off the pipe."""
        return self._marks[0] >= self._flushes_sent

    def _sync(self):
        """Drop whatever output an abandoned run left in the pipe.

        The host writes nothing after an end-of-flush marker until it gets more audio, so once
        the marker of the last flush has been read, everything still queued is stale.
        """
        if self._unflushed:
            self._send(_FLUSH, flush_word=True)
        while not self._in_step():
            self._next_item()
        while True:
            try:
                item = self._items.get_nowait()
            except queue.Empty:
                break
            if item == _EOF or (isinstance(item, tuple) and item[0] == "error"):
                self._items.put(item)
                self._next_item()    # raises the host's end

    # ------------------------------------------------------------------ adapter

    def frames(self, chunks):
        """Yield the RGB frames of the speech in `chunks` (bytes of 16-bit PCM)."""
        self._run_id += 1
        run = self._run_id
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
                item = self._next_item()
                if item[0] == _MARK:
                    if item[1] >= self._flushes_sent:
                        return out, True
                    continue             # the marker of an abandoned run's flush
                held.append(item[1])
                while held and given < -(-fed // spf):
                    out.append(held.popleft())
                    given += 1
            return out, False

        for data in whole_samples(chunks):
            if self._run_id != run:
                raise RuntimeError("this render was replaced by a newer one on the same engine")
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
                for fr in out:
                    yield fr
                    if self._run_id != run:
                        raise RuntimeError(
                            "this render was replaced by a newer one on the same engine")

        if fed == 0:
            self.stop_reason = "no-audio"
            return
        self._send(_FLUSH, flush_word=True)
        while True:
            out, done = take_ready(True)
            for fr in out:
                yield fr
            if done:
                break
        self.stop_reason = "end-of-audio"

    def interrupt(self):
        """Start a new stream on the host; audio not yet rendered is dropped."""
        self._run_id += 1
        if self._closed or self._dead is not None or self._proc is None:
            return
        if self._lost:
            try:
                self._check_usable()
            except Exception:  # noqa: BLE001 - the next render reports it
                pass
            return
        try:
            self._send(_RESET)
        except Exception:  # noqa: BLE001 - an interrupt never fails; a dead host shows later
            pass
        self.stop_reason = "interrupted"

    def close(self):
        """End the host process: close its input, wait, and kill it after a time-out."""
        if self._closed:
            return
        self._closed = True
        proc = self._proc
        try:
            proc.stdin.close()
        except Exception:  # noqa: BLE001 - the host may already be gone
            pass
        try:
            proc.wait(timeout=self._close_timeout)
        except subprocess.TimeoutExpired:
            _stop_process(proc)
        self._finish_threads()

    def _kill(self):
        """End a host that failed to start: SIGTERM first, so that it deletes the model copies it
        staged while warming up, then SIGKILL after a short grace."""
        self._closed = True
        proc = self._proc
        if proc is None:
            return
        try:
            proc.stdin.close()
        except Exception:  # noqa: BLE001
            pass
        _stop_process(proc)
        self._finish_threads()

    def _finish_threads(self):
        for t in (self._out_thread, self._err_thread):
            t.join(timeout=5.0)
        for s in (self._proc.stdout, self._proc.stderr):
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
