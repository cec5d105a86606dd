"""velmoria: renders a talking avatar from speech.

Offline use::

    import velmoria
    with velmoria.open("avatar.imx") as avatar:
        for frame in avatar.render("speech.wav"):
            ...

The public names are loaded on first use, so importing the package stays cheap (the renderer host
process imports it too).
"""

from __future__ import annotations

import importlib

__version__ = "0.1.0"

_LAZY = {
    "open": "_open",
    "Avatar": "_open",
    "RenderStats": "_open",
    "AvatarError": "_errors",
    "InvalidAvatar": "_errors",
    "NotSupported": "_errors",
    "Failed": "_errors",
    "is_v2_engine": "_dorvik",
}

__all__ = ["__version__", *_LAZY]


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(__name__ + "." + module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
