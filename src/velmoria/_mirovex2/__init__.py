"""The mirovex-2 engine.

- `engine`: `Mirovex2Engine`, the front-end that runs the renderer host as a child process
  and speaks its frame protocol.
- `_reelhost`: the renderer host itself (its program is `reelhost_stream`), over `_host/`
  and the C++ in `native/`.
- `_apple`: the host program bundled for Apple machines, where there is one.
- `pairguard`: verification of a two-artifact bundle's shared encoder.

`Mirovex2Engine` is loaded on first use: the host process imports this package too, and
needs none of the front-end.
"""

__all__ = ["Mirovex2Engine"]


def __getattr__(name):
    if name == "Mirovex2Engine":
        from .engine import Mirovex2Engine

        globals()[name] = Mirovex2Engine
        return Mirovex2Engine
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
