"""Solvane-2 avatars ("solvane2-light", "solvane2-golden") as a runtime of the live session.

The package's session runtime (`velmoria._session.Session`) renders them in this process: 16-bit
PCM in, one RGB speech frame per `BYTES_PER_FRAME` bytes out, the last partial slice once the
utterance has ended, then rest. The runtime feeds it the live session's float samples, keeps the
speech frames it renders until they are pulled, and hands them out as BGR.

An avatar directory is used in place; an IMX avatar file is unfolded into a temporary directory
that lives as long as the fixture.
"""

from __future__ import annotations

import collections
import os
import shutil
import tempfile
import threading
import weakref

import numpy as np

from . import frames

__all__ = ["Solvane2Fixture", "Solvane2Runtime"]


def _session_mod():
    from .. import _session

    return _session


class Solvane2Fixture:
    """A loaded solvane-2 avatar: its geometry, its resting picture (BGR) and the first session."""

    def __init__(self, path):
        from .._dorvik import read_manifest

        mod = _session_mod()
        self.path = os.fspath(path)
        self._tmp = None
        if os.path.isdir(self.path):
            directory = self.path
        else:
            from .._offline import unfold_imx

            directory = self._tmp = tempfile.mkdtemp(prefix="velmoria-s2-")
            weakref.finalize(self, shutil.rmtree, directory, True)
            unfold_imx(self.path, directory)
        manifest = read_manifest(directory)
        session = mod.Session(directory, dict(manifest) if manifest is not None else None)
        # The picture at rest: what the session shows once an utterance has ended.
        session.end()
        rest, _kind = session.pull()
        session.reset()
        self.directory = directory
        self.manifest = dict(manifest)
        self.engine = session.engine
        self.frame_width = int(session.width)
        self.frame_height = int(session.height)
        self.audio_sample_rate = int(mod.SAMPLE_RATE)
        self.audio_samples_per_tick = int(mod.BYTES_PER_FRAME) // 2
        self.resting_frame = frames.frozen(frames.to_bgr(rest))
        self.first_frame = self.resting_frame
        self._spare = [session]  # the first runtime takes this session

    def _take_session(self):
        return self._spare.pop() if self._spare else None


class Solvane2Runtime:
    """One stream on a solvane-2 avatar (see `velmoria._core` for the calls).

    The session renders under `_render_lock`, one call at a time; the frames it made and the
    counters live under `_lock`, which is only ever held for a moment, so `ticks_available`,
    `get_source_frame` and `samples_for_chunk` answer while a push renders.
    """

    def __init__(self, fixture):
        if not isinstance(fixture, Solvane2Fixture):
            raise TypeError(f"Solvane2Runtime() needs a Solvane2Fixture, not {type(fixture).__name__}")
        mod = _session_mod()
        self._fx = fixture
        self._mod = mod
        self._s = fixture._take_session() or mod.Session(fixture.directory, fixture.manifest)
        self._borrow = self._s.borrow
        self._spt = fixture.audio_samples_per_tick
        self._render_lock = threading.Lock()
        self._lock = threading.Lock()
        self._ready = collections.deque()  # RGB speech frames not yet pulled
        self._next = 0  # index of the next tick to hand out
        self._epoch = 0  # raised by every reset: frames of an older utterance are dropped
        self._track = frames.ComposeTrack(self._spt)
        self._fed = 0  # samples pushed to the session since the last reset
        self._ended = False  # the session's utterance has been ended
        # An end of utterance that waits for the utterance's audio: None, "this" (the utterance
        # being composed, if its buffer comes again) or "next" (the next audio handed in).
        self._end_due = None
        self._closed = False

    # -- helpers ----------------------------------------------------------------------------
    def _live(self) -> None:
        if self._closed:
            raise RuntimeError("runtime is closed")

    def _new_utterance(self) -> None:
        with self._lock:
            self._epoch += 1
            self._ready.clear()
            self._next = 0

    def _render(self, samples: np.ndarray, epoch: int) -> None:
        """Push float samples to the session and keep the speech frames they complete; an end
        of utterance that waited for this audio follows it."""
        if samples.size:
            self._s.push(frames.to_pcm16(samples))
            self._fed += samples.size
        if self._end_due and self._fed:
            self._end_due = None
            self._ended = self._track.ended = True
            self._s.end()
        self._collect(epoch)

    def _restart(self, keep_next=False) -> None:
        """The session starts a new utterance (under the render lock)."""
        self._track.clear()
        self._fed = 0
        self._ended = False
        self._end_due = "next" if keep_next and self._end_due == "next" else None
        self._s.reset()

    def _collect(self, epoch: int) -> None:
        speech = self._mod.LS_UTT_SPEECH
        while True:
            got = self._s.pull()
            if got is None:
                return
            frame, kind = got
            if kind != speech:  # back at rest: the utterance has no more frames
                return
            with self._lock:
                if self._epoch == epoch:
                    self._ready.append(frame)

    def _take(self, index, what: str):
        with self._lock:
            self._live()
            t = self._next
            if index != -1 and index != t:
                raise ValueError(f"{what}: tick {index} is not the next tick ({t})")
            if not self._ready:
                raise ValueError(f"{what}: cursor past end (tick {t})")
            rgb = self._ready.popleft()
            self._next = t + 1
        if self._borrow is not None:
            self._borrow.check()
        return t, rgb

    # -- the runtime calls ------------------------------------------------------------------
    def push_audio(self, samples) -> None:
        x = frames.samples_arg(samples, "push_audio")
        with self._render_lock:
            self._live()
            with self._lock:
                epoch = self._epoch
            self._render(x, epoch)

    def ticks_available(self) -> int:
        with self._lock:
            self._live()
            return len(self._ready)

    def pull_frame(self, index: int = -1):
        t, rgb = self._take(index, "pull_frame")
        return t, frames.to_bgr(rgb)

    def tick_compose_to_size(self, pcm, index, width, height):
        buf, w, h = frames.compose_args(pcm, width, height)
        with self._render_lock:
            self._live()
            if not self._track.continues(buf):
                self._new_utterance()
                self._restart(keep_next=True)
            seen = self._track.seen
            if buf.size > seen:
                with self._lock:
                    epoch = self._epoch
                self._render(frames.samples_arg(buf[seen:], "tick_compose_to_size"), epoch)
                self._track.note(buf, buf.size)
        t, rgb = self._take(index, "tick_compose_to_size")
        return t, frames.compose(rgb, w, h, swap_rb=True)

    def get_source_frame(self, index: int):
        return frames.source_frame(self._fx, index)

    def reset_stream(self) -> None:
        with self._lock:
            self._live()
        self._new_utterance()  # frames still being made for the old utterance are dropped
        with self._render_lock:
            self._live()
            self._restart()

    def end_utterance(self) -> None:
        """The utterance's audio is complete: its last partial tick becomes ready.

        On a stream fed by `tick_compose_to_size`, or one that has had no audio yet, the end
        follows the audio of the next call instead: the compose path hands the rest of the
        utterance (its padding), or all of a short one, in only when it composes again.
        """
        with self._render_lock:
            self._live()
            # On the compose path, or with no audio yet, the end follows audio still to come.
            due = frames.deferred_end(self._track.seen, self._ended, self._fed)
            if due is not None:
                self._end_due = due
                return
            with self._lock:
                epoch = self._epoch
            self._ended = True
            self._s.end()
            self._collect(epoch)

    def samples_for_chunk(self, n: int) -> int:
        """Samples that ticks 0 to `n` need: the session renders a frame per tick of audio."""
        if n < 0:
            raise ValueError("samples_for_chunk: n must be 0 or more")
        return (int(n) + 1) * self._spt

    def close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._ready.clear()
        with self._render_lock:
            self._s.close()


Solvane2Fixture._runtime_type = Solvane2Runtime  # what `velmoria._core.Runtime(fixture)` makes
