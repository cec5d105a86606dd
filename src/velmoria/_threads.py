"""Thread counts for the package's runtimes."""

from __future__ import annotations

import os

__all__ = ["SOLVANE1", "default_threads"]

SOLVANE1 = "solvane1"
# A solvane-1 fixture picks pictures; more than a few threads only add overhead.
_CAPS = {SOLVANE1: 4}


def _usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def default_threads(kind) -> int:
    """Intra-operation threads for a runtime of `kind`: the usable CPUs, capped per kind."""
    if kind not in _CAPS:
        raise ValueError(f"default_threads: unknown runtime kind {kind!r}")
    return max(1, min(_CAPS[kind], _usable_cpus()))
