"""Diagnostics of the host: one line on standard error per call."""

import sys

__all__ = ["_elog", "TAG"]

TAG = "[reelhost-stream]"


def _elog(*a):
    """Write the tag and each argument's text, separated by single spaces, as one line."""
    err = sys.stderr
    err.write(" ".join([TAG, *(str(x) for x in a)]) + "\n")
    err.flush()
