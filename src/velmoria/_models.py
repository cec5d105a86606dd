"""Record types shared by the live session and its callers."""

from __future__ import annotations

import uuid
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

__all__ = ["INT16_MAX", "AudioChunk", "VideoFrame", "VideoControl"]

# Scale between float samples in [-1, 1] and 16-bit samples.
INT16_MAX = 32767


@dataclass
class AudioChunk:
    """Mono speech: `data` holds 16-bit signed samples at `sample_rate` Hz."""

    data: Any = None
    sample_rate: Optional[int] = 16000
    last_chunk: bool = False


@dataclass
class VideoFrame:
    """One output frame: its BGR picture and the slice of audio it carries."""

    bgr_image: Any = None
    audio_chunk: Optional[AudioChunk] = None
    frame_index: int = 0
    source_message_id: Optional[str] = None
    end_of_speech: bool = False


@dataclass
class VideoControl:
    """One input record of a live session: a chunk of audio and/or the end of speech."""

    audio: Optional[AudioChunk] = None
    end_of_speech: bool = False
    message_id: Optional[str] = None

    @classmethod
    def from_audio(cls, data, sample_rate, last_chunk=True) -> "VideoControl":
        """A control carrying `data` (16-bit little-endian PCM bytes, or an int16 array).

        The samples are copied, so the caller may reuse its buffer.  Every control gets a fresh
        message id.  The sample rate is kept as given; the consumer checks it.
        """
        if isinstance(data, np.ndarray):
            if data.dtype != np.int16:
                raise TypeError(f"audio arrays must be int16, not {data.dtype}")
            samples = np.array(data, dtype=np.int16).reshape(-1)
        else:
            try:
                raw = memoryview(data).cast("B")
            except TypeError:
                raise TypeError(
                    f"audio must be 16-bit PCM bytes or an int16 array, not {type(data).__name__}"
                ) from None
            if len(raw) % 2:
                raise ValueError(
                    f"16-bit PCM needs an even number of bytes; got {len(raw)}"
                )
            samples = np.frombuffer(raw, dtype="<i2").astype(np.int16)
        chunk = AudioChunk(data=samples, sample_rate=sample_rate, last_chunk=bool(last_chunk))
        return cls(audio=chunk, end_of_speech=False, message_id=uuid.uuid4().hex)
