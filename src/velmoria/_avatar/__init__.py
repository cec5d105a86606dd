"""The live session: push speech as it arrives, get paced frames that each carry their slice of audio.

    from velmoria._avatar import AsyncAvatar

    avatar = await AsyncAvatar.create(model_path="avatar.imx", output_size=None)
    await avatar.push_audio(pcm16_bytes, 16000)        # one whole utterance
    async for frame in avatar.run():                   # VideoFrame: BGR picture + its audio
        ...
    await avatar.shutdown()

The package is split by subsystem: ``session`` holds the session API (`AsyncAvatar`: model loading,
intake, barge-in, stop, teardown, properties, the output iterator and picture-after-voice sync, the
engine thread), ``production`` the producer task and tick emission, ``clock`` the mirovex-2 playout
clock, ``pcm`` sample conversion and ``sync`` the reader of a sink's queued voice.  The constants
below, the end marker and the module functions are attributes of this package itself; the
submodules read them from here at call time, so patching ``velmoria._avatar.<NAME>`` reaches them.
"""

from __future__ import annotations

import asyncio  # noqa: F401  (read by the submodules as _av.asyncio)
import logging
import time  # noqa: F401  (read by the submodules as _av.time)

import numpy as np  # noqa: F401  (read by the submodules as _av.np)

from .. import _core  # noqa: F401  (the native runtime; read as _av._core)
from .._exceptions import ModelNotFoundError, RuntimeNotReadyError  # noqa: F401
from .._loader import NativeFixtureLoaderMixin  # noqa: F401
from .._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame  # noqa: F401

__all__ = ["AsyncAvatar"]

_log = logging.getLogger("velmoria")

# Rate of all audio inside the session: what pushed speech is resampled to, and the rate of every
# frame's audio chunk.
_SAMPLE_RATE_HZ = 16000
# Frame rate when the loaded model cannot give its own.
_FPS = 25
# Ticks held back from the end of the audio pushed so far while an utterance goes on; also the
# end-of-speech padding of a session with an output size.
_LOOKBACK_TICKS = 3
# Ticks of silence added at end of speech by a session without an output size.
_STREAM_FLUSH_PAD_TICKS = 8
# Output size, (width, height) in pixels, unless the creator gives another or None.
_DEFAULT_OUTPUT_SIZE = (1280, 720)
# Seconds without a new tick after which the second-generation tail drain gives up.
_V2_DRAIN_STALL_S = 2.0
# Least number of silent ticks added at end of speech on second-generation streams.
_V2_FLUSH_PAD_TICKS = 16
# How long get_first_frame() waits for the runtime's first frame, and how often it asks.
_FIRST_FRAME_WAIT_S = 1.0
_FIRST_FRAME_POLL_S = 0.01
# Seconds by which a picture held for its voice is released ahead of that voice.
_SYNC_LEAD_S = 0.025
# Mirovex-2 playout: buffered pictures that always start playing; frames of chunk 0 and of every
# later chunk; safety of the early-start test; factor on the first chunk's render time when no
# steady estimate exists; most samples fed to the runtime in one call; most lag the pacing catches up.
_M2_PREROLL_FRAMES = 36
_M2_CHUNK0_FRAMES = 21
_M2_CHUNK_FRAMES = 32
_M2_START_MARGIN_S = 0.15
_M2_R1_FACTOR = 1.35
_M2_FEED_SLICE_SAMPLES = 25600
_M2_CATCHUP_S = 0.5

# End marker of the output stream, compared by identity only.
_STREAM_END = object()

# The submodules import this package for the names above, so they come after them.
from .pcm import _i16_to_f32, _resample_linear  # noqa: E402,F401
from .sync import _queued_reader  # noqa: E402,F401
from .production import _Production  # noqa: E402,F401
from .clock import _Clock  # noqa: E402,F401
from .session import AsyncAvatar  # noqa: E402
