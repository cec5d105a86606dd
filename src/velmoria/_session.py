"""The solvane-2 session runtime.

A `Session` renders one avatar directory.  The directory holds "manifest.json" and the avatar's
picture, an array of 8-bit RGB values (height x width x 3) saved in NumPy's ".npy" format.  Manifest
keys read here:

- ``engine``: "solvane2-light" or "solvane2-golden";
- ``format``: the avatar format version, an integer (1 when absent); newer ones need a newer package;
- ``image``: the picture's file name inside the directory (default "face.npy");
- ``mouth``: the mouth box ``[top, bottom, left, right]`` in pixels (default: the middle of the lower
  third of the picture);
- ``borrow`` (optional): a file of the installation that the avatar reads while it renders, as an
  absolute path or relative to the directory; its absence makes the avatar unusable here.

Audio comes in as 16-bit little-endian PCM at 16 kHz.  Every `BYTES_PER_FRAME` bytes of audio give
one speech frame, whose mouth region opens with the loudness of that slice; once the audio has
ended, the last partial slice gives one more speech frame and then the avatar returns to rest
(idle frames, the picture unchanged).
"""

from __future__ import annotations

import os

import numpy as np

from . import halmsey
from ._borrow import Borrow, BorrowUnavailable

__all__ = [
    "FPS",
    "SAMPLE_RATE",
    "BYTES_PER_FRAME",
    "LS_UTT_SPEECH",
    "LS_UTT_IDLE",
    "FORMAT_VERSION",
    "EngineFailed",
    "EngineUnavailable",
    "AvatarOutdated",
    "Session",
]

FPS = 25
SAMPLE_RATE = 16000
# Bytes of 16-bit PCM that one video frame spans: BYTES_PER_FRAME * FPS is the PCM byte rate.
BYTES_PER_FRAME = SAMPLE_RATE * 2 // FPS
LS_UTT_SPEECH = 1
LS_UTT_IDLE = 2
FORMAT_VERSION = 1
_ENGINES = frozenset({halmsey.ENGINE_SOLVANE2_LIGHT, halmsey.ENGINE_SOLVANE2_GOLDEN})


class EngineFailed(Exception):
    """The session runtime failed; `detail` says how."""

    def __init__(self, message: str = "", detail=None):
        super().__init__(message)
        self.detail = detail


class EngineUnavailable(Exception):
    """The engine that the avatar needs is not available in this installation."""

    def __init__(self, message: str = "", detail=None):
        super().__init__(message)
        self.detail = detail


class AvatarOutdated(Exception):
    """The avatar needs a newer runtime; `code` names the format it was made for."""

    def __init__(self, message: str = "", detail=None, code=None):
        super().__init__(message)
        self.detail = detail
        self.code = code
