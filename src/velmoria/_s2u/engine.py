"""Engine adapter of "solvane2-unified" avatars.

The adapter needs the s2u rendering parts (`velmoria._s2u.host`).  Until an installation carries
them, building an engine refuses with `S2UUnavailable`, whose cause is the import failure.
"""

from __future__ import annotations

import json
import os

__all__ = ["S2UError", "S2UInvalid", "S2UUnavailable", "S2UEngine"]

MANIFEST_NAME = "manifest.json"
ENGINE_ID = "solvane2-unified"


class S2UError(Exception):
    """Base of the s2u engine's errors; the error behind one is its `__cause__`."""


class S2UInvalid(S2UError):
    """The avatar directory is not a usable s2u avatar."""


class S2UUnavailable(S2UError):
    """The s2u engine cannot run in this installation."""


class S2UEngine:
    """An engine adapter on an unfolded s2u avatar directory."""

    def __init__(self, directory):
        directory = os.fspath(directory)
        mpath = os.path.join(directory, MANIFEST_NAME)
        try:
            with open(mpath, "rb") as fh:
                manifest = json.loads(fh.read().decode("utf-8"))
        except (OSError, UnicodeDecodeError, ValueError) as e:
            raise S2UInvalid(f"cannot read the avatar's {MANIFEST_NAME}") from e
        if not isinstance(manifest, dict) or manifest.get("engine") != ENGINE_ID:
            engine = manifest.get("engine") if isinstance(manifest, dict) else None
            raise S2UInvalid(f"that is not a {ENGINE_ID} avatar (engine {engine!r})")
        try:
            from . import host  # noqa: F401
        except ImportError as e:
            raise S2UUnavailable("the s2u engine is not available in this installation") from e
        raise S2UUnavailable(
            "the s2u engine is not available in this installation",
        ) from NotImplementedError("the s2u engine adapter is not part of this build")
