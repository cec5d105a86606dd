"""Model loading for sessions that run on the native fixture runtime."""

from __future__ import annotations

from . import _core, halmsey
from ._exceptions import ModelLoadError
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

    def _load_fixture_blocking(self, path) -> None:
        """Load the model at `path` and set `_fixture` and a fresh `_runtime`; blocks.

        The native runtime runs solvane-1 fixture files; a model of another engine is refused with
        `ModelLoadError` naming that engine.
        """
        from ._dorvik import engine_id_for_path

        engine = engine_id_for_path(str(path))
        if engine != halmsey.ENGINE_SOLVANE1:
            raise ModelLoadError(
                f"{path}: a {engine} model cannot run on the native runtime of this installation"
            )
        self._register_default_audio_encoder()
        threads = getattr(self, "_num_threads", 0) or 0
        if isinstance(threads, bool) or not isinstance(threads, int) or threads <= 0:
            threads = default_threads(SOLVANE1)
        fixture = _core.Fixture(str(path), preferred_ep=_core.EP_AUTO, intra_op_threads=threads)
        runtime = _core.Runtime(fixture)
        self._fixture = fixture
        self._runtime = runtime
