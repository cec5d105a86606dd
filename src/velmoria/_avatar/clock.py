"""The playout clock of mirovex-2 streams.

A mirovex-2 model renders in chunks (21 frames for the first chunk of an utterance, 32 for every
later one) that come out in bursts.  The clock takes everything produced for the stream from the
playout queue and hands it to the output queue at the frame rate: it holds an utterance back until
it can play without running dry, then releases one picture per slot, and fills every slot without a
picture with a frame of its own (the last picture again while playing, the resting picture
otherwise), each carrying one tick of silence.
"""

from __future__ import annotations

import collections

import numpy as np

from velmoria import _avatar as _av
from velmoria._avatar.production import _NOTHING, _get_within, _read_only, _take_all, _terminal
from velmoria._models import AudioChunk, VideoFrame

__all__ = ["_Clock"]


class _Clock:
    """Mixin of `AsyncAvatar`: the playout clock task of mirovex-2 streams."""

    async def _emit_clock(self) -> None:
        """Body of the playout-clock task.  Returns right after it has put the end marker on the
        output queue; otherwise runs until it is cancelled."""
        q = self._playout
        if q is None:
            raise AssertionError("the playout clock needs the playout queue")
        period = 1.0 / float(self._engine_fps)
        fx = self._fixture
        spt = int(fx.audio_samples_per_tick) if fx is not None else 800
        # One tick of silence shared by every frame the clock makes; its memory is immutable, so
        # no consumer can write into another's audio.
        silence = np.frombuffer(bytes(2 * spt), dtype=np.int16)
        sr = _av._SAMPLE_RATE_HZ
        end = _av._STREAM_END
        out = self._out_queue

        buf = collections.deque()
        playing = False
        last_bgr = None
        held_bgr = None  # read-only view of last_bgr for held frames
        next_due = _av.time.monotonic()
        t_chunk0 = None
        lag0 = None
        ahead_s = _av._M2_CHUNK_FRAMES * spt / 16000.0 - _av._M2_CHUNK0_FRAMES * period

        def audio_for(frames):
            return frames * period + ahead_s

        def chunk1_audio_s():
            fn = getattr(self._runtime, "samples_for_chunk", None)
            if fn is not None:
                try:
                    return float(fn(1)) / float(_av._SAMPLE_RATE_HZ)
                except Exception:
                    pass
            return audio_for(_av._M2_CHUNK0_FRAMES + _av._M2_CHUNK_FRAMES)

        def next_chunk_in_time(ready, now):
            nonlocal t_chunk0, lag0
            t0 = getattr(self, "_arr_t0", None)
            got = float(getattr(self, "_arr_s", 0.0) or 0.0)
            if t0 is None or not got > 0:
                return False
            done = bool(getattr(self, "_arr_done", False))
            if t_chunk0 is None:
                t_chunk0 = now
                rate0 = got / max(now - t0, 0.001)
                lag0 = max(0.0, now - (t0 + audio_for(ready) / rate0))
            need1 = chunk1_audio_s()
            t_end = getattr(self, "_arr_t_end", None) if done else None
            rate = got / max((t_end if t_end is not None else now) - t0, 0.001)
            t_audio1 = max(t_chunk0, t0 + need1 / rate)
            r1 = getattr(self, "_m2_steady_s", None)
            if r1 is None:
                r0 = getattr(self, "_m2_r0", None)
                if r0 is None:
                    r0 = lag0 if lag0 is not None else 0.0
                r1 = r0 * _av._M2_R1_FACTOR
            return now + ready * period >= t_audio1 + r1 + _av._M2_START_MARGIN_S

        def silent(bgr):
            return VideoFrame(bgr_image=bgr,
                              audio_chunk=AudioChunk(data=silence, sample_rate=sr, last_chunk=False))

        def barge_in():
            # Drop the buffered frames, keep what ends the stream.
            nonlocal buf, playing, t_chunk0, lag0
            self._playout_reset = False
            buf = collections.deque(it for it in buf if _terminal(it))
            playing = False
            t_chunk0 = None
            lag0 = None

        while True:
            # A barge-in first, then what has arrived: the barge-in emptied the playout queue, so
            # whatever is on it now was produced after it (the next utterance) and is kept.
            if self._playout_reset:
                barge_in()
            buf.extend(_take_all(q))

            # Stop: pass the terminal items on; the end marker ends the clock.
            if self._stop_event.is_set() and any(_terminal(it) for it in buf):
                for it in buf:
                    if _terminal(it):
                        await out.put(it)
                        if it is end:
                            return
                buf.clear()

            # Wait for the slot, taking arrivals as they come without moving the grid.
            now = _av.time.monotonic()
            if now < next_due:
                got = await _get_within(q, next_due - now, stamp=self._barge_in_count)
                if got is not _NOTHING:
                    it, taken_at = got
                    if self._playout_reset and taken_at == self._barge_in_count():
                        # Taken after a barge-in that came during the wait: the barge-in goes
                        # first, so this item of the next utterance is not dropped with it.
                        barge_in()
                    buf.append(it)
                continue

            next_due = max(next_due + period, _av.time.monotonic() - _av._M2_CATCHUP_S)

            # Start rule.
            if not playing and buf:
                ready = sum(1 for it in buf if isinstance(it, VideoFrame) and it.bgr_image is not None)
                ended = any(_terminal(it) or (isinstance(it, VideoFrame) and it.end_of_speech)
                            for it in buf)
                if ready >= _av._M2_PREROLL_FRAMES:
                    playing = True
                elif ended:
                    playing = True
                elif ready >= _av._M2_CHUNK0_FRAMES and next_chunk_in_time(ready, _av.time.monotonic()):
                    playing = True
                if playing:
                    t_chunk0 = None
                    lag0 = None
                    self._drop_queued_resting()

            # Release one picture, with the picture-less items ahead of it.  A barge-in that
            # came while a put waited for room drops the rest: its reset comes first.
            shown = False
            dropped = False
            while playing and buf and not shown:
                it = buf.popleft()
                if not await self._put_fresh(out, it):
                    dropped = True
                    break
                if it is end:
                    return
                if isinstance(it, VideoFrame):
                    if it.bgr_image is not None:
                        last_bgr = it.bgr_image
                        held_bgr = None
                        shown = True
                    if it.end_of_speech:
                        playing = False
            if shown or dropped:
                continue

            # Fill the slot: hold the last picture while playing, else rest.
            if playing and last_bgr is not None:
                if held_bgr is None:
                    held_bgr = _read_only(last_bgr)
                await self._put_fresh(out, silent(held_bgr))
                continue
            rt = self._runtime
            idle = None
            if rt is not None:
                try:
                    idle = rt.get_source_frame(-1)
                except Exception:
                    idle = None
            if idle is None:
                idle = last_bgr
            if idle is None:
                continue
            fr = silent(_read_only(idle))
            fr._vl_resting = True
            await out.put(fr)
