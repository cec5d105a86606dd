"""CPU quota and thread sizing: the CPUs this process may really use (affinity set capped
by the control-group quota) and the interpreter thread count derived from them."""

import math
import os

__all__ = ["effective_cpu_count", "default_threads"]

# Where the control-group files are read; tests point these at a temporary tree.
_PROC_CGROUP = "/proc/self/cgroup"
_CGROUP_ROOT = "/sys/fs/cgroup"

_FALLBACK_CPUS = 8
_AUTO_CAP = 24


def _cgroup_rel():
    """The process's version 2 control-group path ("" for the root or when unknown)."""
    try:
        with open(_PROC_CGROUP, encoding="utf-8") as f:
            for line in f:
                if line.startswith("0::"):
                    return line.strip()[3:].rstrip("/")
    except OSError:
        pass
    return ""


def _read_fields(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().split()
    except (OSError, ValueError):
        return None


def _v2_quota(root, rel):
    """(found, quota): the smallest quota/period ratio along the group path up to the root."""
    quota = None
    found = False
    d = root + rel
    while True:
        fields = _read_fields(d + "/cpu.max")
        if fields is not None and len(fields) >= 2:
            found = True
            q, p = fields[0], fields[1]
            try:
                if q != "max" and int(p) > 0:
                    v = int(q) / int(p)
                    if quota is None or v < quota:
                        quota = v
            except ValueError:
                pass
        if len(d) <= len(root):
            break
        d = d[: d.rfind("/")]
    return found, quota


def _read_int(path):
    with open(path, encoding="utf-8") as f:
        return int(f.read().strip())


def _v1_quota(root):
    try:
        q = _read_int(root + "/cpu/cpu.cfs_quota_us")
        p = _read_int(root + "/cpu/cpu.cfs_period_us")
    except (OSError, ValueError):
        return None
    if q > 0 and p > 0:
        return q / p
    return None


def effective_cpu_count():
    """Number of CPUs this process may use: CPU count, affinity set, control-group quota."""
    n = os.cpu_count() or _FALLBACK_CPUS
    getaff = getattr(os, "sched_getaffinity", None)
    if getaff is not None:
        try:
            n = min(n, len(getaff(0)))
        except OSError:
            pass
    root = _CGROUP_ROOT
    found, quota = _v2_quota(root, _cgroup_rel())
    if not found:
        quota = _v1_quota(root)
    if quota is not None and quota > 0:
        n = min(n, max(1, math.ceil(quota)))
    return max(1, n)


def default_threads(n_interpreters=1, requested=0):
    """Threads per interpreter: the request, else TESKAL_THREADS, else the usable CPUs
    (at most 24); halved CPUs cap every count when several interpreters run side by side."""
    n = int(requested) if requested else 0
    if n <= 0:
        env = os.environ.get("TESKAL_THREADS", "0")
        n = int(env) if env != "" else 0
    if n <= 0:
        n = min(effective_cpu_count(), _AUTO_CAP)
    if n_interpreters > 1:
        n = min(n, max(1, effective_cpu_count() // 2))
    return max(1, n)
