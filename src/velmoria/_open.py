"""Open an avatar on this machine and render speech to frames offline.

`open(source)` recognises the avatar's engine, builds the engine adapter and returns an `Avatar`;
`Avatar.render(audio)` is a lazy generator of the engine's frames (or, with `out_mp4`, writes a video
file through the command-line module's writer). Avatar files are unfolded once into a content-addressed
cache shared by every process of the user.

The package's other modules (error kinds, engine-id module, session runtime, native runtime, unfold
function, engine front-ends, writer) are loaded only when a function that needs them runs.
"""

from __future__ import annotations

import hashlib
import importlib
import io
import logging
import math
import os
import re
import shutil
import subprocess
import threading
import time
from typing import NamedTuple

try:  # whole-file advisory locks of the flock kind; absent on hosts without them
    import fcntl as _fcntl
except ImportError:  # pragma: no cover - not on Linux
    _fcntl = None

__all__ = ["open", "Avatar", "RenderStats"]

# --------------------------------------------------------------------------- constants

_SESSION = frozenset({"solvane2-light", "solvane2-golden"})
_FIXTURE = frozenset({"solvane1"})
_LITERT = frozenset({"mirovex2"})
_UNIFIED = frozenset({"solvane2-unified"})

_CODE = re.compile(r"^[A-Z][A-Z0-9]{9}$")
_SHORT_FRAC = 0.02
_SAMPLE_RATE = 16000

_log = logging.getLogger("velmoria")

_DEFAULT_QUIET = 10.0


def _quiet_from_env() -> float:
    """Seconds a session render waits for its next frame once the audio has ended.

    A value that is not a finite, non-negative number falls back to the default.
    """
    raw = os.environ.get("VELMORIA_RENDER_QUIET", "10")
    try:
        value = float(raw)
    except ValueError:
        return _DEFAULT_QUIET
    if not math.isfinite(value) or value < 0.0:
        return _DEFAULT_QUIET
    return value


_QUIET = _quiet_from_env()

_DEFAULT_CACHE_GB = 10.0
_EVICT_MIN_IDLE_S = 3600
_TMP_STALE_S = 86400
# The only names under "avatars" that the cache makes, and so the only ones its sweep may remove:
# entries, and their temporaries (entry name, ".tmp.", process id; matched whole).
_ENTRY_RE = re.compile(r"sha256-[0-9a-f]{32}")
_TMP_RE = re.compile(r"sha256-[0-9a-f]{32}\.tmp\.([0-9]+)")
_HEX32 = re.compile(r"[0-9a-f]{32}")
_KEY_BLOCK = 4194304
_INUSE_NOLOCK_S = 604800
# How long an open waits for another process's sweep to let go of an entry it has locked for
# removal (the sweep moves the entry out of its name under that lock), and the pauses between
# looks: doubled each time from the first to the last.
_HOLD_WAIT_S = 30.0
_HOLD_PAUSE_FIRST_S = 0.005
_HOLD_PAUSE_LAST_S = 0.25

_NOT_HERE = (
    "that avatar cannot run on this machine. Render it in the cloud with the Video API "
    "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux."
)
_NO_FRAMES = (
    "no frames came out of that render \u2014 check that the audio has speech in it, then try again"
)
_AUDIO_TYPES = (
    "audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
    "or an iterable of those; got "
)
_ARRAY_TYPES = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "
_MAX_CHANNELS = 8  # most channels of an (n, c) sample array, mixed down to mono

# Process state of the avatar cache.
_HELD: dict[str, int] = {}
_SWEPT = False
_MAT_LOCK = threading.RLock()

# Clock and sleep of the session adapter's drain phase.
_now = time.monotonic
_nap = time.sleep

_PKG = __name__.rpartition(".")[0]


def _mod(name: str):
    """Load one of the package's outside modules at the moment it is needed."""
    return importlib.import_module(_PKG + "." + name)


def _from(name: str, *attrs: str):
    """`from velmoria.<name> import <attrs>`, with the import error of a missing name."""
    module = _mod(name)
    out = []
    for attr in attrs:
        try:
            out.append(getattr(module, attr))
        except AttributeError:
            raise ImportError(
                f"cannot import name {attr!r} from {module.__name__!r}", name=module.__name__
            ) from None
    return out[0] if len(out) == 1 else tuple(out)


def _errors():
    return _mod("_errors")


def _detail_of(e: BaseException):
    return getattr(e, "detail", None)


def _message_of(e: BaseException):
    return e.args[0] if e.args else str(e)


# --------------------------------------------------------------------------- engine recognition


def _engine_of(source: str) -> str:
    read_manifest, resolve_engine = _from("_dorvik", "read_manifest", "resolve_engine")
    manifest = read_manifest(source)
    if manifest is None:
        return "solvane1"
    return resolve_engine(manifest)


def _solvane1_runtime_present() -> bool:
    try:
        core = _mod("_core")
    except ImportError:
        return True
    return not getattr(core, "ENGINE_ONLY", False)


def _apple_host_bundled() -> bool:
    try:
        apple = _mod("_mirovex2._apple")
        return apple.bundled_host() is not None
    except Exception:
        return False


# --------------------------------------------------------------------------- open and engine construction


def open(source):  # noqa: A001 - the package's public name
    """Open the avatar at `source` (an avatar file or directory on this machine)."""
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if not isinstance(source, str):
        raise TypeError("open() takes the path of an avatar; got " + type(source).__name__)
    E = _errors()
    if source == "":
        raise E.InvalidAvatar("open() needs an avatar to open")
    if not os.path.exists(source):
        if _CODE.match(source):
            raise E.NotSupported(
                source
                + " names an avatar held by the service, and this package renders an avatar that is"
                " on this machine. Run `python -m velmoria render "
                + source
                + " <audio>` to fetch it and render it here, or render it in the cloud with the"
                " Video API (POST /v1/video/generate)."
            )
        raise E.InvalidAvatar("no avatar at " + source)
    try:
        engine_id = _engine_of(source)
    except OSError as e:
        raise E.refuse(E.InvalidAvatar, "that is not a usable avatar", e) from None
    if engine_id in _FIXTURE and not _solvane1_runtime_present():
        raise E.NotSupported(_NOT_HERE)
    prebuilt = None
    if engine_id in _LITERT and _apple_host_bundled():
        prebuilt = _build_engine(source, engine_id)
    return _open_engine(source, engine_id, prebuilt)


def _open_engine(source: str, engine_id: str, prebuilt=None) -> "Avatar":
    AvatarOutdated, EngineFailed, EngineUnavailable = _from(
        "_session", "AvatarOutdated", "EngineFailed", "EngineUnavailable"
    )
    if prebuilt is not None:
        return Avatar(prebuilt, engine_id, source)
    E = _errors()
    try:
        if engine_id in _SESSION:
            engine = _SessionEngine(source)
        elif engine_id in _FIXTURE:
            engine = _FixtureEngine(source)
        elif engine_id in _LITERT:
            Mirovex2Engine = _from("_mirovex2", "Mirovex2Engine")
            engine = Mirovex2Engine(source)
        elif engine_id in _UNIFIED:
            engine = _unified_engine(source)
        else:
            raise E.NotSupported(_NOT_HERE)
    except E.AvatarError:
        raise
    except EngineUnavailable as e:
        raise E.refuse(E.NotSupported, _message_of(e), _detail_of(e)) from None
    except AvatarOutdated as e:
        _Outdated = E._Outdated
        E.refuse(E.InvalidAvatar, _message_of(e), _detail_of(e))
        raise _Outdated(_message_of(e), getattr(e, "code", None)) from None
    except EngineFailed as e:
        raise E.refuse(E.Failed, _message_of(e), _detail_of(e)) from None
    except OSError as e:
        raise E.refuse(E.Failed, "could not prepare that avatar", e) from None
    return Avatar(engine, engine_id, source)


def _build_engine(source: str, engine_id: str):
    EngineFailed, EngineUnavailable = _from("_session", "EngineFailed", "EngineUnavailable")
    E = _errors()
    try:
        Mirovex2Engine = _from("_mirovex2", "Mirovex2Engine")
        return Mirovex2Engine(source)
    except E.AvatarError:
        raise
    except EngineUnavailable as e:
        raise E.refuse(E.NotSupported, _message_of(e), _detail_of(e)) from None
    except EngineFailed as e:
        raise E.refuse(E.Failed, _message_of(e), _detail_of(e)) from None
    except OSError as e:
        raise E.refuse(E.Failed, "could not prepare that avatar", e) from None


def _unified_engine(source: str):
    S2UEngine, S2UInvalid, S2UUnavailable = _from(
        "_s2u.engine", "S2UEngine", "S2UInvalid", "S2UUnavailable"
    )
    directory = _materialise(source)
    E = _errors()

    def text_and_detail(e):
        first = e.args[0] if e.args else ""
        text = first if isinstance(first, str) else str(first)
        behind = e.__cause__ if e.__cause__ is not None else e
        return text, repr(behind)

    try:
        return S2UEngine(directory)
    except S2UUnavailable as e:
        raise E.refuse(E.NotSupported, *text_and_detail(e)) from None
    except S2UInvalid as e:
        raise E.refuse(E.InvalidAvatar, *text_and_detail(e)) from None


# --------------------------------------------------------------------------- the avatar


class Avatar:
    """An opened avatar: renders speech through its engine; a context manager that releases it.

    `source` is the avatar file or directory it was opened from (None: not known), kept as an
    absolute path so that a video file is never written over it or into it.
    """

    __slots__ = ("_engine", "_engine_id", "_closed", "_render_stats", "_source")

    def __init__(self, engine, engine_id, source=None):
        self._engine = engine
        self._engine_id = engine_id
        self._closed = False
        self._render_stats = None
        self._source = None if source is None else os.path.abspath(os.fspath(source))

    def render(self, audio, out_mp4=None):
        """Frames for `audio`, lazily; with `out_mp4`, write a video file and return its frame count.

        An `out_mp4` that is the audio file, the avatar or a path inside the avatar folder is
        refused with a ValueError, one that names a folder with IsADirectoryError, and one whose
        folder is missing with FileNotFoundError, before anything is rendered.
        """
        if out_mp4 is None:
            return self._render_frames(audio)
        from ._video import _write

        if isinstance(out_mp4, str):
            text = out_mp4
        elif isinstance(out_mp4, bytes):
            text = os.fsdecode(out_mp4)  # a file name in the file system's encoding
        else:
            text = str(out_mp4)
        return _write(self, audio, text)

    def close(self):
        """Release the engine (and any renderer process or models it holds); closing twice is
        harmless. A closed avatar refuses to render."""
        self._release()

    def _render_frames(self, audio):
        if self._closed:
            E = _errors()
            raise E.Failed(E._AVATAR_CLOSED)
        clip = _whole_clip(audio)
        clock = _RenderClock()
        engine = self._engine
        gen = None
        done = False
        delivered = 0
        try:
            gen = engine.frames(clock.chunks(_chunks(audio, clip)))
            try:
                for frame in gen:
                    delivered += 1
                    clock.frame()
                    yield frame
                done = True
                st = clock.stats()
                self._render_stats = st
                if st is not None:
                    _log.info(
                        "velmoria: render %d frames in %.2f s = %.1f fps steady state "
                        "(first audio push -> last frame; model load excluded)",
                        st.frames,
                        st.render_seconds,
                        st.render_fps,
                    )
            finally:
                if not done:
                    # An abandoned render ends its own stream (the engine may hold others), then
                    # the engine is told.
                    try:
                        _close_frames(gen)
                    finally:
                        engine.interrupt()
            self._check_short(clip, delivered)
        except GeneratorExit:
            raise
        except Exception as e:
            if self._closed:  # closed by another thread as the render started or went on
                E = _errors()
                raise E.refuse(E.Failed, E._AVATAR_CLOSED, e) from None
            if gen is None:
                raise  # the engine gave no frame sequence: its error as it is
            mapped = _render_failure(e)
            if mapped is e:
                raise  # already a user-facing error: unchanged, with its own chaining
            raise mapped from None

    def _check_short(self, clip, delivered):
        engine = self._engine
        fps = getattr(engine, "frames_per_second", None)
        expected = _expected_frames(clip, fps)
        if expected is None:
            floor_ = None
            short = delivered == 0
        else:
            floor_ = expected - max(int(expected * _SHORT_FRAC), 2)
            # Audio that should give frames and gave none is always short, however small the floor.
            short = delivered < floor_ or delivered == 0
        if not short:
            return
        E = _errors()
        if delivered == 0:
            raise E.refuse(E.Failed, _NO_FRAMES, f"engine={self._engine_id} delivered 0 frames")
        rate = fps if fps is not None else "?"
        reason = getattr(engine, "stop_reason", "not recorded")
        raise E.refuse(
            E.Failed,
            f"that render stopped early \u2014 {delivered} frames came out of the {expected} this "
            "audio should produce, so the video would be short. Render it again.",
            f"engine={self._engine_id} delivered {delivered} frames, expected >= {floor_} "
            f"(audio implies {expected} at {rate} fps); the render ended on: {reason}",
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()
        return False

    def __del__(self):
        try:
            self._release()
        except Exception:
            pass

    def _release(self):
        if self._closed:
            return
        self._closed = True
        self._engine.close()


def _close_frames(gen) -> None:
    """Close an engine's frame sequence, when it is a generator (or anything else with `close`)."""
    close = getattr(gen, "close", None)
    if close is not None:
        close()


def _render_failure(e: Exception) -> BaseException:
    """The user-facing error for a failure inside a render's frame loop."""
    E = _errors()
    if isinstance(e, E.AvatarError):
        return e
    try:
        EngineFailed, EngineUnavailable = _from("_session", "EngineFailed", "EngineUnavailable")
    except ImportError:
        EngineFailed = EngineUnavailable = ()
    try:
        BorrowUnavailable = _from("_borrow", "BorrowUnavailable")
    except ImportError:
        BorrowUnavailable = ()
    if EngineUnavailable and isinstance(e, EngineUnavailable):
        return E.refuse(E.NotSupported, _message_of(e), _detail_of(e))
    if (EngineFailed and isinstance(e, EngineFailed)) or (
        BorrowUnavailable and isinstance(e, BorrowUnavailable)
    ):
        return E.refuse(E.Failed, _message_of(e), _detail_of(e))
    return E.refuse(E.Failed, "the render stopped", e)


# --------------------------------------------------------------------------- render clock and chunking


class RenderStats(NamedTuple):
    frames: int
    render_seconds: float
    render_fps: float


class _RenderClock:
    __slots__ = ("_t0", "_t1", "_n")

    def __init__(self):
        self._t0 = None
        self._t1 = None
        self._n = 0

    def chunks(self, it):
        for chunk in it:
            if self._t0 is None:
                self._t0 = time.perf_counter()
            yield chunk

    def frame(self):
        self._t1 = time.perf_counter()
        self._n += 1

    def stats(self):
        if self._t0 is None or self._t1 is None or self._n == 0:
            return None
        secs = max(self._t1 - self._t0, 1e-9)
        return RenderStats(self._n, secs, self._n / secs)


def _numpy():
    try:
        import numpy
    except Exception:
        return None
    return numpy


def _whole_clip(audio):
    if isinstance(audio, (bytes, bytearray, memoryview, str, os.PathLike)):
        return _pcm(audio)
    np = _numpy()
    if np is not None and isinstance(audio, np.ndarray):
        return _pcm(audio)
    try:
        iter(audio)
    except TypeError:
        return _pcm(audio)
    return None


def _chunks(audio, clip=None):
    if clip is None:
        clip = _whole_clip(audio)
    if clip is not None:
        yield clip
        return
    for item in audio:
        yield _pcm(item)


def _expected_frames(clip, fps):
    if clip is None or not fps:
        return None
    session = _mod("_session")
    seconds = len(clip) / (session.BYTES_PER_FRAME * session.FPS)
    n = int(seconds * fps)
    return n if n >= 1 else None


# --------------------------------------------------------------------------- audio intake


def _pcm(obj) -> bytes:
    """One audio input as 16 kHz mono signed 16-bit little-endian PCM bytes."""
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return bytes(obj)
    if isinstance(obj, (str, os.PathLike)):
        return _pcm_file(obj)
    np = _numpy()
    if np is not None and isinstance(obj, np.ndarray):
        dt = obj.dtype
        if dt == np.dtype(np.int16):
            if _channels(obj) is None:
                return obj.tobytes()
            # The channels' mean, rounded half up, as ffmpeg mixes a 16-bit stereo file to mono.
            c = obj.shape[1]
            total = obj.sum(axis=1, dtype=np.int64)
            return ((2 * total + c) // (2 * c)).astype(np.int16).tobytes()
        if dt == np.dtype(np.float32) or dt == np.dtype(np.float64):
            if _channels(obj) is not None:
                obj = obj.mean(axis=1, dtype=dt)
            # NaN becomes silence before the integer conversion; infinities clip like any value.
            a = np.nan_to_num(obj, nan=0.0, posinf=1.0, neginf=-1.0)
            np.clip(a, -1.0, 1.0, out=a)
            a *= dt.type(32767.0)
            return a.astype(np.int16).tobytes()
        raise TypeError(_ARRAY_TYPES + str(dt))
    raise TypeError(_AUDIO_TYPES + type(obj).__name__)


def _channels(a):
    """How a sample array is laid out: None for mono (at most one axis longer than 1, read in
    C order), else its channel count, for an (n, c) array of 2 to _MAX_CHANNELS channels with
    more samples than channels. Any other shape is refused with `ValueError`."""
    if sum(1 for n in a.shape if n > 1) <= 1:
        return None
    if a.ndim == 2:
        n, c = a.shape
        if 2 <= c <= _MAX_CHANNELS and n > c:
            return c
    raise ValueError(
        f"audio arrays must be mono, or (samples, channels) with 2 to {_MAX_CHANNELS} channels; "
        f"got shape {a.shape}"
    )


def _pcm_file(obj) -> bytes:
    path = os.fspath(obj)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not os.path.isfile(path):
        raise FileNotFoundError("no audio at " + path)
    # The file goes to ffmpeg through its file protocol with an absolute path, so that no name is
    # read as another protocol or as an option.
    argv = [
        "ffmpeg", "-nostdin", "-loglevel", "error",
        "-i", "file:" + os.path.abspath(path),
        "-ar", str(_SAMPLE_RATE), "-ac", "1", "-f", "s16le", "-",
    ]
    try:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True)
    except FileNotFoundError:
        return _decode(path)
    if proc.returncode != 0:
        E = _errors()
        detail = proc.stderr.decode("utf-8", errors="replace")[:300]
        raise E.refuse(E.Failed, "could not read that audio", detail)
    return proc.stdout


def _decode(path: str) -> bytes:
    """Decode an audio file through the FFmpeg libraries when the program is not installed."""
    E = _errors()
    try:
        import av
    except Exception as e:
        raise E.refuse(E.Failed, "could not read that audio", e) from None
    try:
        buf = bytearray()
        # The file is handed over opened, so its name is never read as a protocol.
        with io.open(path, "rb") as f, av.open(f) as container:
            resampler = av.AudioResampler(format="s16", layout="mono", rate=_SAMPLE_RATE)
            decoded = list(container.decode(audio=0))
        for frame in decoded + [None]:
            out = resampler.resample(frame)
            if not out:
                continue
            for piece in out if isinstance(out, (list, tuple)) else (out,):
                buf += piece.to_ndarray().tobytes()
        if not buf:
            raise ValueError("no audio in that file")
        return bytes(buf)
    except Exception as e:
        raise E.refuse(E.Failed, "could not read that audio", e) from None


# --------------------------------------------------------------------------- engine adapters


class _Runs:
    """The runs of an engine adapter whose renders share one stream (a session, a runtime).

    Runs are numbered as they start, and the newest one owns the stream: it starts the stream
    afresh under `lock`. A run makes every call that changes the stream under `lock`, once it has
    checked that it is still the newest (`call`), so a run that a newer one replaced fails at its
    next step, whichever thread resumes it, and never reaches into the newer run's stream.

    The interrupt that follows a run's early end belongs to that run: it resets the stream only
    while no newer run has started. Each thread keeps the number of the run that last ended on it
    (`here`); an interrupt on a thread where no run has ended resets only when the newest run has
    ended (`ended`). A run abandoned in a reference cycle ends whenever the garbage collector gets
    to it, perhaps inside a call of a newer run on the same thread, so `lock` is re-entrant.
    """

    __slots__ = ("lock", "newest", "ended", "here")

    def __init__(self):
        self.lock = threading.RLock()
        self.newest = 0
        self.ended = 0
        self.here = threading.local()

    def frames(self, reset, body, chunks):
        """The frames of a new run: `reset()` starts the stream afresh for it, then
        `body(chunks, run)` yields them."""
        run = 0
        try:
            with self.lock:
                self.newest = run = self.newest + 1
                reset()
            yield from body(chunks, run)
        finally:
            self.here.run = run
            if self.newest == run:
                self.ended = run

    def call(self, run, fn, *args):
        """`fn(*args)` for run `run`, which must still be the newest."""
        with self.lock:
            if self.newest != run:
                E = _errors()
                detail = f"render {run} was resumed after render {self.newest} had started"
                raise E.refuse(E.Failed, E._REPLACED, detail)
            return fn(*args)

    def interrupt(self, reset):
        """`reset()` the stream, unless a run newer than the one that stopped has started."""
        try:
            with self.lock:
                stopped = getattr(self.here, "run", self.ended)
                if stopped == self.newest:
                    reset()
        except Exception:
            pass


class _SessionEngine:
    """Adapter of the solvane-2 session runtime ("solvane2-light", "solvane2-golden").

    Every render runs on the one session; a render that a newer one replaced fails (`_Runs`).
    """

    def __init__(self, source, session=None):
        session_mod = _mod("_session")
        BorrowUnavailable = _from("_borrow", "BorrowUnavailable")
        self._runs = _Runs()
        self._session_mod = session_mod
        self.frames_per_second = session_mod.FPS
        if session is not None:
            self._s = session
            return
        import json

        bundle = _materialise(source)
        with io.open(os.path.join(bundle, "manifest.json"), "r", encoding="utf-8") as f:
            man = json.load(f)
        try:
            self._s = session_mod.Session(bundle, man)
        except BorrowUnavailable as e:
            E = _errors()
            kind = getattr(e, "kind", "")
            cls = E.NotSupported if kind == "install" else E.InvalidAvatar
            raise E.refuse(cls, _message_of(e), _detail_of(e)) from None

    def frames(self, chunks):
        return self._runs.frames(self._s.reset, self._run_frames, chunks)

    def _run_frames(self, chunks, run):
        s = self._s
        mod = self._session_mod
        borrow = s.borrow
        call = self._runs.call
        self.stop_reason = "unfinished"
        speaking = False

        # Input phase: push each chunk and hand out whatever is ready, without waiting.
        for chunk in chunks:
            call(run, s.push, chunk)
            while True:
                got = call(run, s.pull)
                if got is None:
                    s.check_render()
                    break
                frame, kind = got
                if not speaking:
                    if kind != mod.LS_UTT_SPEECH:
                        continue
                    speaking = True
                if borrow is not None:
                    borrow.check()
                yield frame

        # Drain phase: the rest of the utterance, until the avatar is back at rest or goes quiet.
        call(run, s.end)
        deadline = _now() + _QUIET
        while True:
            got = call(run, s.pull)
            if got is None:
                if _now() > deadline:
                    s.check_render()
                    self.stop_reason = "quiet-deadline (" + format(_QUIET, ".0f") + "s with no frame)"
                    return
                _nap(0.005)
                continue
            frame, kind = got
            if not speaking:
                if kind != mod.LS_UTT_SPEECH:
                    if _now() > deadline:
                        s.check_render()
                        self.stop_reason = "no-speech-in-utterance"
                        return
                    continue
                speaking = True
            elif kind == mod.LS_UTT_IDLE:
                self.stop_reason = "idle-frame (avatar returned to rest)"
                return
            deadline = _now() + _QUIET
            if borrow is not None:
                borrow.check()
            yield frame

    def interrupt(self):
        self._runs.interrupt(lambda: self._s.reset())

    def close(self):
        self._s.close()


class _FixtureEngine:
    """Adapter of the native fixture runtime ("solvane1"); yields RGB frames.

    Every render runs on the one runtime; a render that a newer one replaced fails (`_Runs`).
    """

    def __init__(self, source):
        self._runs = _Runs()
        core = _mod("_core")
        NativeFixtureLoaderMixin = _from("_loader", "NativeFixtureLoaderMixin")
        SOLVANE1, default_threads = _from("_threads", "SOLVANE1", "default_threads")
        NativeFixtureLoaderMixin._register_default_audio_encoder()
        threads = default_threads(SOLVANE1)
        try:
            self._fx = core.Fixture(source, preferred_ep=core.EP_AUTO, intra_op_threads=threads)
        except Exception as e:
            E = _errors()
            raise E.refuse(E.InvalidAvatar, "that is not a usable avatar", e) from None
        self._rt = core.Runtime(self._fx)

    def frames(self, chunks):
        # Every render starts its stream afresh: nothing of an earlier render reaches this one.
        return self._runs.frames(self._rt.reset_stream, self._run_frames, chunks)

    def _run_frames(self, chunks, run):
        import numpy as np

        rt = self._rt
        call = self._runs.call
        from ._speech import whole_samples

        scale = np.float32(32768.0)
        for data in whole_samples(chunks):
            if not len(data):
                continue
            samples = np.frombuffer(data, dtype="<i2").astype(np.float32) / scale
            call(run, rt.push_audio, samples)
            while (frame := call(run, _next_rgb, rt)) is not None:
                yield frame

    def interrupt(self):
        self._runs.interrupt(lambda: self._rt.reset_stream())

    def close(self):
        self._rt = None
        self._fx = None


def _next_rgb(rt):
    """The fixture runtime's next ready frame as a new contiguous RGB array, or None when no tick
    is ready."""
    import numpy as np

    if rt.ticks_available() <= 0:
        return None
    out = rt.pull_frame()
    bgr = out[1] if isinstance(out, tuple) else out
    return np.array(bgr[:, :, ::-1], order="C", copy=True)


# --------------------------------------------------------------------------- content key


def _content_key(source: str, st, avatars: str) -> str:
    """"sha256-" + 32 hex digits of the file's content, remembered per file identity."""
    ident = "\0".join(
        (os.path.abspath(source), str(st.st_size), str(st.st_mtime_ns), str(st.st_ino))
    )
    # Names that are not valid UTF-8 reach Python as lone surrogates; keep their original bytes.
    ident_b = ident.encode("utf-8", "surrogateescape")
    memo = os.path.join(avatars, ".idx", hashlib.sha256(ident_b).hexdigest()[:32])
    try:
        with io.open(memo, "r") as f:
            text = f.read().strip()
        if _HEX32.fullmatch(text):
            return "sha256-" + text
    except (OSError, UnicodeDecodeError):
        pass  # no usable memo: hash the file
    hexkey = _sha256_file(source)[:32]
    tmp = memo + "." + str(os.getpid())
    try:
        os.makedirs(os.path.dirname(memo), exist_ok=True)
        with io.open(tmp, "w") as f:
            f.write(hexkey)
        os.replace(tmp, memo)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass
    return "sha256-" + hexkey


def _sha256_file(path: str) -> str:
    h = hashlib.sha256()
    buf = bytearray(_KEY_BLOCK)
    view = memoryview(buf)
    with io.open(path, "rb", buffering=0) as f:
        while True:
            n = f.readinto(buf)
            if not n:
                break
            h.update(view[:n])
    return h.hexdigest()


# --------------------------------------------------------------------------- avatar cache


def _cache_root() -> str:
    root = os.environ.get("VELMORIA_CACHE_DIR")
    if root is None:
        root = "~/.cache/velmoria"
    return os.path.expanduser(root)


def _materialise(source: str) -> str:
    """A directory holding the avatar unfolded: `source` itself, or its cache entry."""
    if os.path.isdir(source):
        return source
    with _MAT_LOCK:  # one materialisation at a time per process: the temporary name is per process
        return _materialise_file(source)


def _materialise_file(source: str) -> str:
    global _SWEPT
    E = _errors()
    st = os.stat(source)
    avatars = os.path.join(_cache_root(), "avatars")
    try:
        key = _content_key(source, st, avatars)
    except OSError as e:
        raise E.refuse(E.Failed, "could not prepare that avatar", e) from None
    dest = os.path.join(avatars, key)
    marker = os.path.join(dest, "manifest.json")

    # A hold refused because another process's sweep has the entry locked for removal waits for
    # the lock to go, with growing pauses: the sweep either leaves the entry in place, or takes it
    # away, and then it is unfolded afresh. Only a lock that outlasts _HOLD_WAIT_S fails the open.
    deadline = time.monotonic() + _HOLD_WAIT_S
    pause = _HOLD_PAUSE_FIRST_S
    while True:
        if os.path.isfile(marker):
            if not _hold(dest):
                if not os.path.isfile(marker):
                    continue  # gone: unfold it afresh
                if time.monotonic() >= deadline:
                    break
                time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
                pause = min(pause * 2, _HOLD_PAUSE_LAST_S)
                continue
            if not _SWEPT:
                _SWEPT = True
                _sweep(avatars, dest)
            return dest
        unfold_imx = _from("_offline", "unfold_imx")
        tmp = dest + ".tmp." + str(os.getpid())
        try:
            shutil.rmtree(tmp, ignore_errors=True)
            os.makedirs(tmp, exist_ok=True)
            unfold_imx(source, tmp)
            os.rename(tmp, dest)
        except OSError as e:
            shutil.rmtree(tmp, ignore_errors=True)
            if os.path.isfile(marker):  # another process completed the entry first
                if _hold(dest):
                    return dest
                continue
            raise E.refuse(E.Failed, "could not prepare that avatar", e) from None
        except Exception as e:
            shutil.rmtree(tmp, ignore_errors=True)
            raise E.refuse(E.InvalidAvatar, "that is not a usable avatar", e) from None
        if not _hold(dest):
            if time.monotonic() >= deadline:
                break
            continue
        _SWEPT = True
        _sweep(avatars, dest)
        return dest
    raise E.refuse(
        E.Failed,
        "could not prepare that avatar",
        f"its cache entry {dest} stayed locked by another process for {_HOLD_WAIT_S:g} s",
    )


def _hold(dest: str) -> bool:
    """Mark an entry as used by this process until it ends.

    Returns false only when the entry is being removed or is gone (the caller then looks again);
    a lock that cannot be taken for any other reason leaves the entry to its fresh time alone.
    """
    try:
        os.utime(dest)
    except OSError:
        pass
    if _fcntl is None or dest in _HELD:
        return True
    marker = os.path.join(dest, "manifest.json")
    try:
        fd = os.open(marker, os.O_RDONLY)
    except FileNotFoundError:
        return False
    except OSError:
        return True
    try:
        _fcntl.flock(fd, _fcntl.LOCK_SH | _fcntl.LOCK_NB)
    except BlockingIOError:  # a sweep holds it for removal
        os.close(fd)
        return False
    except OSError:
        os.close(fd)
        return True
    # A sweep that removed the entry between our open and our lock leaves us holding a file that is
    # no longer the entry's marker.
    try:
        a = os.fstat(fd)
        b = os.stat(marker)
        same = (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)
    except OSError:
        same = False
    if not same:
        os.close(fd)
        return False
    _HELD[dest] = fd
    return True


def _in_use(entry: str, idle_s: float) -> bool:
    if _fcntl is None:
        return idle_s < _INUSE_NOLOCK_S
    try:
        fd = os.open(os.path.join(entry, "manifest.json"), os.O_RDONLY)
    except OSError:
        return False
    try:
        _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
    except OSError:
        return True
    finally:
        os.close(fd)
    return False


def _pid_alive(pid: int) -> bool:
    if os.name == "nt":
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OverflowError:  # no process can have that id
        return False
    except OSError:
        return True
    return True


def _cache_cap_bytes() -> int:
    raw = os.environ.get("VELMORIA_AVATAR_CACHE_GB")
    if not raw:
        value = _DEFAULT_CACHE_GB
    else:
        try:
            value = float(raw)
        except ValueError:
            value = _DEFAULT_CACHE_GB
    if value < 0.0:
        value = 0.0
    return int(value * 1e9)


def _du(path: str) -> int:
    total = 0
    for dirpath, _dirs, files in os.walk(path, topdown=True, followlinks=False):
        for name in files:
            try:
                total += os.lstat(os.path.join(dirpath, name)).st_size
            except OSError:
                pass
    return total


def _discard(path: str) -> bool:
    """Move an entry out of its name in one step, then remove it.

    True only when nothing of it is left: a removal that leaves part of the entry behind (under its
    moved-away name) still holds those bytes. A failed move removes nothing.
    """
    gone = path + ".tmp." + str(os.getpid())
    shutil.rmtree(gone, ignore_errors=True)
    try:
        os.rename(path, gone)
    except OSError:
        return False
    shutil.rmtree(gone, ignore_errors=True)
    return not os.path.lexists(gone)


def _evict(path: str, idle_s: float) -> bool:
    """Remove an entry unless some process holds it; true only when all of it is gone.

    After the `_in_use` probe, an exclusive lock of our own is kept until the entry has left its
    name, so no process can take the entry between the probe and the removal.
    """
    if _in_use(path, idle_s):
        return False
    if _fcntl is None:
        return _discard(path)
    try:
        fd = os.open(os.path.join(path, "manifest.json"), os.O_RDONLY)
    except OSError:
        fd = None  # no readable marker: nobody can hold the entry
    try:
        if fd is not None:
            try:
                _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            except OSError:
                return False
        # Under the lock, look at the entry's time again: it may have been handed out, or put in
        # place afresh, since the sweep measured it.
        try:
            if time.time() - os.lstat(path).st_mtime < _EVICT_MIN_IDLE_S:
                return False
        except OSError:  # gone meanwhile
            return False
        return _discard(path)
    finally:
        if fd is not None:
            os.close(fd)


def _sweep(avatars: str, keep: str) -> None:
    """Remove stale unfolds, then the longest-idle entries until the cache fits under its cap.

    Only names that the cache makes are touched: entries and their temporaries. Never raises an
    ordinary error.
    """
    try:
        now = time.time()
        cap = _cache_cap_bytes()
        entries = []
        total = 0
        with os.scandir(avatars) as it:
            listing = [d.name for d in it]
        for name in listing:
            if name.startswith("."):
                continue
            tmp = _TMP_RE.fullmatch(name)
            if tmp is None and _ENTRY_RE.fullmatch(name) is None:
                continue  # not the cache's: left alone
            path = os.path.join(avatars, name)
            st = os.lstat(path)
            if not _is_dir_mode(st.st_mode):
                continue
            idle = now - st.st_mtime
            if tmp is not None:
                if idle > _EVICT_MIN_IDLE_S and (
                    idle > _TMP_STALE_S or not _pid_alive(int(tmp.group(1)))
                ):
                    shutil.rmtree(path, ignore_errors=True)
                continue
            size = _du(path)
            total += size
            if path != keep:
                entries.append((idle, size, path))
        entries.sort(reverse=True)
        for idle, size, path in entries:
            if total <= cap:
                break
            if idle < _EVICT_MIN_IDLE_S:
                continue
            if _evict(path, idle) and not os.path.lexists(path):
                total -= size
    except Exception:
        return


def _is_dir_mode(mode: int) -> bool:
    import stat

    return stat.S_ISDIR(mode)
