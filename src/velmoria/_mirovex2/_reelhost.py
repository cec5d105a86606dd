"""The mirovex-2 renderer host.

Runs as a process of its own (``reelhost_stream render-stream <bundle>``): it loads an
avatar bundle, turns 16 kHz speech on standard input into numbered RGB888 frames on
standard output, and writes its diagnostics on standard error. Every name of the host
is an attribute of this module; the work is done in ``velmoria._mirovex2._host`` and
its C++ core.
"""

if __name__ == "__main__":  # run as a program: set standard output apart before anything loads
    from velmoria._mirovex2._host.entry import start as _start

    _start()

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
    """Run the host as a program: ``main`` on the process's arguments, then exit with its status."""
    import sys

    from ._host.entry import start

    start()  # already done when the program's entry loaded this module
    sys.exit(main(sys.argv))  # noqa: F405


if __name__ == "__main__":
    console_main()
