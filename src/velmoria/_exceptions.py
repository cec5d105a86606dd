"""Errors of the live session API."""

__all__ = ["VelmoriaError", "ModelLoadError", "ModelNotFoundError", "RuntimeNotReadyError"]


class VelmoriaError(Exception):
    """Base of every live-session error of the package."""


class ModelLoadError(VelmoriaError):
    """A model could not be loaded."""


class ModelNotFoundError(ModelLoadError, FileNotFoundError):
    """No model exists at the given path."""


class RuntimeNotReadyError(VelmoriaError, RuntimeError):
    """The session has no loaded model or runtime yet."""
