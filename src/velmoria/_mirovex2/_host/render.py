"""The audio-to-frame renderer: buffers the speech of one stream, cuts it into chunk windows
and has each chunk rendered into numbered RGB888 frame records.

The per-chunk pipeline (time stretch, gain, model chain, decoder inputs, RGB conversion and
records) runs in the C++ core; this class keeps the stream's state and the chunk schedule.
"""

import time

from .consts import FPS, SPC, SPF, STEADY_PX, WIN_SAMPLES
from . import _native

__all__ = ["Renderer"]

# Smallest wall time a rendered chunk is credited with: a chunk is never reported as having
# taken no time at all, so rates derived from the chunk time stay finite.
_MIN_CHUNK_WALL = max(time.get_clock_info("perf_counter").resolution, 1e-9)


def _start_sample(ci):
    start_pix = 0 if ci <= 1 else (ci - 1) * STEADY_PX
    return start_pix * SPF


class Renderer:
    """Turns a stream of 16 kHz speech samples into numbered RGB888 frame records."""

    def __init__(self, chain, cc=None):
        from .colour import rgb_threads

        self.chain = chain
        self.cc = cc
        self.rgb_threads = rgb_threads()
        self.reset()

    # -- stream state -----------------------------------------------------------------------

    def reset(self):
        from .kernels import _SlidingPCM

        self._pcm = _SlidingPCM()
        self._sync_audio()
        self.ci = 0
        self.hist = self.chain.new_hist()
        self.prev_lat = None
        self.px_frame = 3
        self._c_wall = 0.0
        self._c_n = 0

    def _sync_audio(self):
        pcm = self._pcm
        self.buf = pcm.live
        self.buf_base = pcm.base
        self.fed_samples = pcm.fed
        self.audio_compaction_samples = pcm.moved_samples

    def feed(self, pcm):
        self._pcm.append(pcm)
        self._sync_audio()

    # -- chunk schedule ---------------------------------------------------------------------

    @staticmethod
    def _need(ci):
        return min(_start_sample(ci) + WIN_SAMPLES, (ci + 1) * SPC)

    def _window(self, ci):
        s0 = _start_sample(ci)
        hi = min(s0 + WIN_SAMPLES, (ci + 1) * SPC, self.fed_samples)
        if hi > s0 and s0 < self.buf_base:
            raise RuntimeError("consumed audio context requested")
        return _native._cut_window(self.buf, self.buf_base, s0, hi, WIN_SAMPLES)

    def _trim_audio(self):
        self._pcm.discard_before(_start_sample(self.ci))
        self._sync_audio()

    def _render_while(self, more):
        out = []
        while more():
            out.extend(self._process_chunk(self.ci))
            self.ci += 1
            self._trim_audio()
        return out

    def ready_chunks(self):
        return self._render_while(lambda: self.fed_samples >= self._need(self.ci))

    def flush_chunks(self):
        end_fi = (self.fed_samples + SPF - 1) // SPF
        n_chunks = max(1, (end_fi - 1 + 12 + 31) // 32)
        return self._render_while(lambda: self.ci < n_chunks)

    def _process_chunk(self, ci):
        t0 = time.perf_counter()
        records = _native._render_chunk(self, ci)
        self._c_wall += max(time.perf_counter() - t0, _MIN_CHUNK_WALL)
        self._c_n += 1
        return records

    def rtf(self):
        if self._c_n == 0:
            return None
        return (self._c_wall / self._c_n) / (STEADY_PX / FPS)
