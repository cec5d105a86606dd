"""CPU quota from affinity and control-group files, and interpreter thread sizing."""

import os

import pytest

from velmoria._mirovex2._host import cpu


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """A fake machine: CPU count, affinity set and a control-group tree under tmp_path."""
    root = tmp_path / "sys" / "fs" / "cgroup"
    root.mkdir(parents=True)
    proc = tmp_path / "cgroup"
    monkeypatch.setattr(cpu, "_CGROUP_ROOT", str(root))
    monkeypatch.setattr(cpu, "_PROC_CGROUP", str(proc))
    monkeypatch.delenv("TESKAL_THREADS", raising=False)

    def setup(ncpu=64, affinity=None, group=None, files=()):
        monkeypatch.setattr(os, "cpu_count", lambda: ncpu)
        if affinity is None:
            monkeypatch.delattr(os, "sched_getaffinity", raising=False)
        else:
            monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(affinity)), raising=False)
        if group is not None:
            proc.write_text(f"12:cpu,cpuacct:/v1path\n0::{group}\n")
        for rel, text in files:
            p = root / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text)
        return cpu.effective_cpu_count()

    return setup


@pytest.mark.parametrize("kw,want", [
    (dict(group="/", files=[("cpu.max", "150000 100000\n")]), 2),
    (dict(group="/a/b", files=[("a/b/cpu.max", "max 100000"), ("a/cpu.max", "200000 100000")]), 2),
    (dict(group="/a/b/", files=[("a/b/cpu.max", "300000 100000"), ("a/cpu.max", "150000 100000")]), 2),
    (dict(group="/a", files=[("a/cpu.max", "20000 100000")]), 1),
    (dict(group="/a", files=[("cpu.max", "max 100000"), ("cpu/cpu.cfs_quota_us", "100000"),
                             ("cpu/cpu.cfs_period_us", "100000")]), 16),     # found: v1 not read
    (dict(group="/a", files=[("a/cpu.max", "abc 100000"), ("cpu/cpu.cfs_quota_us", "100000"),
                             ("cpu/cpu.cfs_period_us", "100000")]), 16),     # malformed level still found
    (dict(group="/a", files=[("a/cpu.max", "150000"), ("cpu.max", "100000 0")]), 16),
    (dict(files=[("cpu/cpu.cfs_quota_us", "-1"), ("cpu/cpu.cfs_period_us", "100000")]), 16),
    (dict(files=[("cpu/cpu.cfs_quota_us", " 250000\n"), ("cpu/cpu.cfs_period_us", "100000\n")]), 3),
    (dict(files=[("cpu/cpu.cfs_quota_us", "250000"), ("cpu/cpu.cfs_period_us", "x")]), 16),
    (dict(group="/a/b", files=[("cpu.max", "50000 100000")]), 1),           # the root level is read too
])
def test_effective_cpu_count_quota(machine, kw, want):
    assert machine(ncpu=64, affinity=16, **kw) == want


@pytest.mark.parametrize("kw,want", [
    (dict(ncpu=64, affinity=4), 4),
    (dict(ncpu=None, affinity=None), 8),
    (dict(ncpu=0, affinity=None), 8),
    (dict(ncpu=6, affinity=None), 6),
])
def test_effective_cpu_count_without_quota(machine, kw, want):
    assert machine(**kw) == want


def test_affinity_failure_is_ignored(machine, monkeypatch):
    def fail(pid):
        raise OSError("no")
    machine(ncpu=12, affinity=2)
    monkeypatch.setattr(os, "sched_getaffinity", fail)
    assert cpu.effective_cpu_count() == 12


@pytest.mark.parametrize("usable,args,env,want", [
    (32, (1, 0), None, 24),
    (8, (1, 0), None, 8),
    (8, (2, 16), None, 4),
    (1, (2, 0), None, 1),
    (8, (1, 40), None, 40),
    (8, (1, None), "12", 12),
    (8, (2, 0), "12", 4),
    (8, (1, 0), "", 8),
    (8, (1, 0), "-3", 8),
    (8, (1, -2), " 5 ", 5),
])
def test_default_threads(machine, monkeypatch, usable, args, env, want):
    machine(ncpu=usable, affinity=usable)
    if env is not None:
        monkeypatch.setenv("TESKAL_THREADS", env)
    assert cpu.default_threads(*args) == want


def test_default_threads_bad_override_raises(machine, monkeypatch):
    machine(ncpu=4, affinity=4)
    monkeypatch.setenv("TESKAL_THREADS", "abc")
    with pytest.raises(ValueError):
        cpu.default_threads(1, 0)
    assert cpu.default_threads(1, 3) == 3  # an explicit request never reads it
