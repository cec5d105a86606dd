"""Model loading for live sessions: the fixture and runtime of whatever model a path holds."""

from __future__ import annotations

from . import _core, halmsey
from ._exceptions import ModelLoadError
from ._session import _ENGINES as _SESSION_ENGINES  # what the package's session runtime renders
from ._threads import SOLVANE1, default_threads

__all__ = ["NativeFixtureLoaderMixin"]


class NativeFixtureLoaderMixin:
    """Base class that gives a session `_fixture` and `_runtime` from a model path."""

    _fixture = None
    _runtime = None

    @staticmethod
    def _register_default_audio_encoder() -> None:
        """Install the runtime's default audio encoder unless one is registered already."""
        if _core.audio_encoder() is None:
            _core.register_audio_encoder(_core.rms_encoder)

    def _threads_asked(self):
        """The session's `num_threads` when it is a positive integer, else None (automatic)."""
        threads = getattr(self, "_num_threads", 0)
        if isinstance(threads, bool) or not isinstance(threads, int) or threads <= 0:
            return None
        return threads

    def _prepare_output_size(self, fixture) -> None:
        """Have a fixture compose its pictures at the session's output size while it loads, so
        that composing the stream's ticks on the event loop never starts from scratch.  A size
        that cannot be composed is left for the compose path to report, as it does."""
        size = getattr(self, "_output_size", None)
        if size is None:
            return
        try:
            width, height = size
            fixture.prepare(width, height)
        except (TypeError, ValueError):
            pass

    def _load_fixture_blocking(self, path) -> None:
        """Load the model at `path` and set `_fixture` and a fresh `_runtime`; blocks.

        - solvane-1 fixture files run on the native fixture runtime;
        - solvane-2 avatars ("solvane2-light", "solvane2-golden"; a directory or an IMX file) run
          on the package's session runtime;
        - mirovex-2 bundles (a directory, IMX or zip file) run on the renderer host process,
          which this call starts and warms up with a chunk of silence.

        A positive integer `num_threads` of the session sizes the solvane-1 runtime and the
        renderer host's interpreters; otherwise each picks its own count.  With an output size,
        a solvane-1 fixture composes its pictures at that size while it loads.

        A model of another engine is refused with `ModelLoadError` naming that engine.  The errors
        of loading propagate unchanged, and the session's model stays as it was.
        """
        from ._dorvik import engine_id_for_path

        path = str(path)
        engine = engine_id_for_path(path)
        threads = self._threads_asked()
        if engine == halmsey.ENGINE_SOLVANE1:
            self._register_default_audio_encoder()
            fixture = _core.Fixture(path, preferred_ep=_core.EP_AUTO,
                                    intra_op_threads=threads or default_threads(SOLVANE1))
            self._prepare_output_size(fixture)
        elif engine in _SESSION_ENGINES:
            from ._runtimes.solvane2 import Solvane2Fixture

            fixture = Solvane2Fixture(path)
        elif engine == halmsey.ENGINE_MIROVEX2:
            from ._runtimes.mirovex2 import Mirovex2Fixture

            fixture = Mirovex2Fixture(path, threads=threads)
        else:
            raise ModelLoadError(
                f"{path}: a {engine} model cannot run on the native runtime of this installation"
            )
        runtime = _core.Runtime(fixture)
        self._fixture = fixture
        self._runtime = runtime
