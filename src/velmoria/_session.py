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


_UNUSABLE = "that is not a usable avatar"
_GAIN = 4.0  # loudness (RMS of full scale) at which the mouth is fully open: 0.25
_SMOOTH = {halmsey.ENGINE_SOLVANE2_LIGHT: 0.0, halmsey.ENGINE_SOLVANE2_GOLDEN: 0.5}


def _invalid(detail):
    from ._errors import InvalidAvatar, refuse

    return refuse(InvalidAvatar, _UNUSABLE, detail)


def _inside(directory: str, name, what: str) -> str:
    """`name` joined to `directory`, refused when it is not a plain relative path inside it."""
    if not isinstance(name, str) or not name:
        raise _invalid(f"manifest key {what!r} must be a non-empty file name")
    parts = name.replace("\\", "/").split("/")
    if os.path.isabs(name) or ".." in parts:
        raise _invalid(f"manifest key {what!r} leaves the avatar directory: {name!r}")
    return os.path.join(directory, *parts)


def _int_of(value, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise _invalid(f"manifest key {what!r} must be an integer, not {value!r}")
    return value


class Session:
    """One solvane-2 avatar, rendering one utterance at a time (see the module's description)."""

    def __init__(self, directory, manifest):
        directory = os.fspath(directory)
        if not isinstance(manifest, dict):
            raise _invalid(f"manifest.json holds {type(manifest).__name__}, not an object")
        engine = manifest.get("engine")
        if engine not in _ENGINES:
            raise EngineUnavailable(
                "that avatar's engine is not available in this installation",
                detail=f"the session runtime serves {sorted(_ENGINES)}, not {engine!r}",
            )
        fmt = _int_of(manifest.get("format", FORMAT_VERSION), "format")
        if fmt < 1:
            raise _invalid(f"avatar format {fmt} does not exist")
        if fmt > FORMAT_VERSION:
            raise AvatarOutdated(
                "that avatar was made for a newer velmoria; update the package to open it",
                detail=f"avatar format {fmt}, this runtime reads formats up to {FORMAT_VERSION}",
                code=f"format-{fmt}",
            )
        self.borrow = None
        if "borrow" in manifest:
            bpath = manifest["borrow"]
            if not isinstance(bpath, str) or not bpath:
                raise _invalid("manifest key 'borrow' must be a non-empty path")
            bpath = os.path.join(directory, bpath)
            if not os.path.isfile(bpath):
                raise BorrowUnavailable(
                    "that avatar needs a file that this installation does not have",
                    detail=bpath,
                    kind="install",
                )
            self.borrow = Borrow(bpath, "a file that the avatar needs")

        ipath = _inside(directory, manifest.get("image", "face.npy"), "image")
        try:
            img = np.load(ipath, allow_pickle=False)
        except OSError:
            raise
        except Exception as e:  # a damaged picture file
            raise _invalid(e) from None
        if not (isinstance(img, np.ndarray) and img.dtype == np.uint8 and img.ndim == 3
                and img.shape[2] == 3 and img.shape[0] >= 2 and img.shape[1] >= 2):
            raise _invalid(
                f"the picture must be 8-bit RGB, height x width x 3; got "
                f"{getattr(img, 'dtype', type(img).__name__)} {getattr(img, 'shape', '')}"
            )
        h, w = int(img.shape[0]), int(img.shape[1])
        box = manifest.get("mouth")
        if box is None:
            box = [h * 2 // 3, h * 2 // 3 + max(1, h // 6), w // 3, w - w // 3]
        if not isinstance(box, list) or len(box) != 4:
            raise _invalid("manifest key 'mouth' must be [top, bottom, left, right]")
        top, bottom, left, right = (_int_of(v, "mouth") for v in box)
        if not (0 <= top < bottom <= h and 0 <= left < right <= w):
            raise _invalid(f"mouth box {box} lies outside the {w}x{h} picture")

        self.engine = engine
        self.directory = directory
        self.width, self.height = w, h
        self._rest = np.ascontiguousarray(img)
        self._rest.setflags(write=False)
        self._box = (top, bottom, left, right)
        self._smooth = _SMOOTH[engine]
        self._closed = False
        self.reset()

    # -- utterance -------------------------------------------------------------------------
    def reset(self) -> None:
        """Start a new utterance: audio pushed and not yet rendered is dropped."""
        self._live()
        self._pending = bytearray()
        self._ended = False
        self._level = 0.0
        self.frames_out = 0

    def push(self, chunk) -> None:
        """Take the next piece of the utterance: 16-bit little-endian PCM at 16 kHz, as bytes."""
        self._live()
        if self._ended:
            raise EngineFailed(
                "audio came after the end of the utterance",
                detail="call reset() before pushing a new utterance",
            )
        try:
            data = memoryview(chunk).cast("B")
        except TypeError:
            raise TypeError(
                f"push() takes 16-bit PCM as bytes, not {type(chunk).__name__}"
            ) from None
        self._pending += data

    def end(self) -> None:
        """The utterance's audio is complete: its last frames, then rest, follow."""
        self._live()
        self._ended = True

    def pull(self):
        """The next frame as (RGB frame, kind), or None when none is ready yet."""
        self._live()
        if len(self._pending) >= BYTES_PER_FRAME:
            piece = bytes(self._pending[:BYTES_PER_FRAME])
            del self._pending[:BYTES_PER_FRAME]
            return self._speech(piece), LS_UTT_SPEECH
        if not self._ended:
            return None
        if len(self._pending) >= 2:  # the last partial slice, padded with silence
            n = len(self._pending) & ~1
            piece = bytes(self._pending[:n]) + bytes(BYTES_PER_FRAME - n)
            self._pending.clear()
            return self._speech(piece), LS_UTT_SPEECH
        self._pending.clear()  # a lone byte is half a sample: nothing to render
        return self._rest.copy(), LS_UTT_IDLE

    def check_render(self) -> None:
        """Raise `EngineFailed` when the session can no longer render."""
        if self._closed:
            raise EngineFailed("the avatar's session is closed", detail="check_render() after close()")
        if self._rest is None or self._rest.shape != (self.height, self.width, 3):
            raise EngineFailed("the avatar's picture is gone", detail=self.directory)

    def close(self) -> None:
        self._closed = True
        self._pending = bytearray()

    # -- rendering -------------------------------------------------------------------------
    def _live(self) -> None:
        if self._closed:
            raise EngineFailed("the avatar's session is closed", detail="used after close()")

    def _speech(self, piece: bytes) -> np.ndarray:
        pcm = np.frombuffer(piece, dtype="<i2").astype(np.float32) * np.float32(1.0 / 32768.0)
        rms = float(np.sqrt(np.mean(pcm * pcm))) if pcm.size else 0.0
        level = min(1.0, rms * _GAIN)
        level = self._smooth * self._level + (1.0 - self._smooth) * level
        self._level = level
        self.frames_out += 1
        frame = self._rest.copy()
        top, bottom, left, right = self._box
        span = bottom - top
        opening = int(round(level * span))
        if opening > 0:  # a dark band, centred in the mouth box, as tall as the mouth is open
            mid = top + span // 2
            y0 = max(top, mid - opening // 2)
            y1 = min(bottom, y0 + opening)
            band = frame[y0:y1, left:right]
            band //= 5
        return frame
