"""The mirovex-2 renderer host.

Runs as a process of its own (``reelhost_stream render-stream <bundle>``): it loads an
avatar bundle, turns 16 kHz speech on standard input into numbered RGB888 frames on
standard output, and writes its diagnostics on standard error. Every name of the host
is an attribute of this module; the work is done in ``velmoria._mirovex2._host`` and
its C++ core.
"""

from ._host.consts import *  # noqa: F401,F403
from ._host.log import *  # noqa: F401,F403
from ._host.cpu import *  # noqa: F401,F403
from ._host.kernels import *  # noqa: F401,F403
from ._host.colour import *  # noqa: F401,F403
from ._host.bundle import *  # noqa: F401,F403
from ._host.chain import *  # noqa: F401,F403
from ._host.render import *  # noqa: F401,F403
from ._host.serve import *  # noqa: F401,F403


def console_main():
    """Entry point of the ``reelhost_stream`` program."""
    import sys

    sys.exit(main(sys.argv))  # noqa: F405


if __name__ == "__main__":
    console_main()
