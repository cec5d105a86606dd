"""The mirovex-2 engine.

- `engine`: `Mirovex2Engine`, the front-end that runs the renderer host as a child process
  and speaks its frame protocol.
- `_reelhost`: the renderer host itself (its program is `reelhost_stream`), over `_host/`
  and the C++ in `native/`.
- `_apple`: the host program bundled for Apple machines, where there is one.
- `pairguard`: verification of a two-artifact bundle's shared encoder.
"""

from .engine import Mirovex2Engine

__all__ = ["Mirovex2Engine"]
