"""Host program shipped for Apple Silicon machines.

On Apple Silicon macOS the package may carry a prebuilt renderer host inside its
``_bin`` directory; everywhere else the host runs as the Python program
``reelhost_stream`` and this module reports none.
"""

import os
import platform
import sys

_HOST_NAME = "reelhost_stream"


def bundled_host():
    """Return the path of the bundled Apple host program, or None when there is none."""
    if sys.platform != "darwin" or platform.machine() not in ("arm64", "aarch64"):
        return None
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_bin", _HOST_NAME)
    if os.path.isfile(path) and os.access(path, os.X_OK):
        return path
    return None
