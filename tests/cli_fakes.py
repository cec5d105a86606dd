"""Helpers for the tests of video files and the command line: WAV files to read, `probe` of what
ffprobe finds in a written file, and `FakeAvatar`, what the video writer needs of an Avatar.  No
test is collected from this module."""

import json
import subprocess
import types
import wave

import numpy as np

from velmoria._errors import Failed


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,r_frame_rate,nb_read_frames,width,height:"
         "format=duration", "-of", "json", "file:" + str(path)],
        check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    streams = {s["codec_type"]: s for s in info["streams"]}
    return streams, float(info["format"]["duration"])


def save_wav(path, samples, rate=16000, channels=1):
    """A 16-bit WAV file of ``samples`` (int16, channels interleaved) at ``path``; returns ``path``."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples).astype("<i2").tobytes())
    return path


def write_wav(path, seconds, rate=16000):
    """``seconds`` of a 220 Hz tone as a mono WAV file at ``path``; returns ``path``."""
    t = np.arange(int(seconds * rate)) / rate
    return save_wav(path, (np.sin(2 * np.pi * 220 * t) * 8000).astype("<i2"), rate)


class FakeAvatar:
    """What `_write` needs of an Avatar: `render(audio)` and the engine's frame rate."""

    def __init__(self, n, shape=(48, 64, 3), fps=20, fail_at=None):
        self._engine = types.SimpleNamespace(frames_per_second=fps)
        self.n, self.shape, self.fail_at = n, shape, fail_at
        self.audio = None
        self.finished = False

    def render(self, audio):
        self.audio = audio
        return self._frames()

    def _frames(self):
        try:
            for i in range(self.n):
                if i == self.fail_at:
                    raise Failed("the render stopped")
                yield np.full(self.shape, (i * 8) % 256, dtype=np.uint8)
        finally:
            self.finished = True
