"""Thread counts for the package's runtimes."""

from __future__ import annotations

import os

__all__ = ["SOLVANE1", "S2U", "default_threads"]

SOLVANE1 = "solvane1"
S2U = "solvane2-unified"
# A solvane-1 fixture picks pictures; more than a few threads only add overhead. The s2u
# engine runs its models one after another, each on the CPUs it is given; at 512 x 512 more
# than a few threads only add hand-over costs.
_CAPS = {SOLVANE1: 4, S2U: 4}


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
