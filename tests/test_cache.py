"""The content-addressed avatar cache: content key and memo, unfolding, holds, probes and the sweep."""

import errno
import hashlib
import os
import shutil
import sys
import time
import types

import pytest

import velmoria._open as op
from velmoria._errors import AvatarError, Failed, InvalidAvatar

HOUR = 3600


def _unfold(source, directory):
    """Unfold used by these tests: the file becomes the entry's manifest plus a payload."""
    with open(source, "rb") as f:
        data = f.read()
    if data.startswith(b"BAD"):
        raise ValueError("damaged avatar")
    if data.startswith(b"OSERR"):
        raise OSError(errno.EIO, "disk trouble")
    with open(os.path.join(directory, "payload.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(directory, "manifest.json"), "wb") as f:
        f.write(b"{}")


@pytest.fixture
def cache(cache, monkeypatch):
    """The shared private cache, with the offline unfolder replaced; yields the avatars directory."""
    offline = types.ModuleType("velmoria._offline")
    offline.unfold_imx = _unfold
    monkeypatch.setitem(sys.modules, "velmoria._offline", offline)
    return str(cache / "avatars")


def _file(path, data):
    path.write_bytes(data)
    return str(path)


def _key(data):
    return "sha256-" + hashlib.sha256(data).hexdigest()[:32]


def _age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t))


def _memos(avatars):
    idx = os.path.join(avatars, ".idx")
    return sorted(os.listdir(idx)) if os.path.isdir(idx) else []


# --------------------------------------------------------------------------- content key


def test_content_key_memo_spares_hashing(cache, tmp_path, monkeypatch):
    src = _file(tmp_path / "a.imx", b"avatar bytes")
    st = os.stat(src)
    key = op._content_key(src, st, cache)
    assert key == _key(b"avatar bytes")
    (memo,) = _memos(cache)
    assert len(memo) == 32
    with open(os.path.join(cache, ".idx", memo), "rb") as f:
        assert f.read() == key[7:].encode()  # no prefix, no line end

    def boom(path):
        raise AssertionError("hashed again")

    monkeypatch.setattr(op, "_sha256_file", boom)
    assert op._content_key(src, st, cache) == key


@pytest.mark.parametrize(
    "content, accepted",
    [
        (b"%s\n", True),
        (b"  %s \t", True),
        (b"%s0", False),  # 33 digits
        (b"sha256-%s", False),
        (b"\xff\xfe%s", False),  # not valid text: no memo, not a crash
    ],
)
def test_content_key_memo_forms(cache, tmp_path, content, accepted):
    src = _file(tmp_path / "a.imx", b"xyz")
    st = os.stat(src)
    real = op._content_key(src, st, cache)[7:]
    (memo,) = _memos(cache)
    fake = "0123456789abcdef" * 2
    with open(os.path.join(cache, ".idx", memo), "wb") as f:
        f.write(content % fake.encode())
    got = op._content_key(src, st, cache)[7:]
    with open(os.path.join(cache, ".idx", memo), "rb") as f:
        stored = f.read()
    if accepted:
        assert got == fake  # trusted on its form alone
    else:
        assert got == real and stored == real.encode()  # hashed, memo rewritten


@pytest.mark.parametrize("bad", [lambda h: h.upper(), lambda h: h[:31]])
def test_content_key_rejects_malformed_digits(cache, tmp_path, bad):
    src = _file(tmp_path / "a.imx", b"xyz")
    st = os.stat(src)
    real = op._content_key(src, st, cache)[7:]
    (memo,) = _memos(cache)
    with open(os.path.join(cache, ".idx", memo), "w") as f:
        f.write(bad(real))
    assert op._content_key(src, st, cache)[7:] == real


def test_content_key_identity(cache, tmp_path):
    data = b"q" * (op._KEY_BLOCK + 5)  # more than one read
    a = _file(tmp_path / "a.imx", data)
    b = _file(tmp_path / "b.imx", data)
    ka = op._content_key(a, os.stat(a), cache)
    kb = op._content_key(b, os.stat(b), cache)
    assert ka == kb == _key(data)
    assert len(_memos(cache)) == 2
    os.utime(a, ns=(1, 1))  # same bytes, new identity
    assert op._content_key(a, os.stat(a), cache) == ka
    assert len(_memos(cache)) == 3
    e = _file(tmp_path / "e.imx", b"")
    assert op._content_key(e, os.stat(e), cache) == "sha256-" + hashlib.sha256(b"").hexdigest()[:32]


def test_content_key_unwritable_memo_still_keys(cache, tmp_path):
    os.makedirs(cache)
    with open(os.path.join(cache, ".idx"), "w"):
        pass  # a file where the memo directory belongs
    src = _file(tmp_path / "a.imx", b"abc")
    assert op._content_key(src, os.stat(src), cache) == _key(b"abc")


def test_content_key_undecodable_file_name(cache, tmp_path):
    name = os.fsdecode(b"av\xff.imx")  # not valid UTF-8 on disk
    src = _file(tmp_path / name, b"abc")
    assert op._content_key(src, os.stat(src), cache) == _key(b"abc")
    assert op._content_key(src, os.stat(src), cache) == _key(b"abc")


# --------------------------------------------------------------------------- materialise


def test_materialise_directory_in_place(cache, tmp_path):
    d = tmp_path / "avatar_dir"
    d.mkdir()
    link = tmp_path / "link"
    link.symlink_to(d)
    assert op._materialise(str(d)) == str(d)
    assert op._materialise(str(link)) == str(link)
    assert not os.path.exists(os.path.dirname(cache))


def test_materialise_file_once_per_content(cache, tmp_path, monkeypatch):
    sweeps = []
    monkeypatch.setattr(op, "_sweep", lambda avatars, keep: sweeps.append(keep))
    a = _file(tmp_path / "a.imx", b"same bytes")
    b = _file(tmp_path / "b.imx", b"same bytes")
    dest = op._materialise(a)
    assert dest == os.path.join(cache, _key(b"same bytes"))
    assert os.path.isfile(os.path.join(dest, "manifest.json"))
    assert list(op._HELD) == [dest]
    fd = op._HELD[dest]
    _age(dest, 10 * HOUR)
    assert op._materialise(b) == dest
    assert op._HELD == {dest: fd}  # no second descriptor
    assert time.time() - os.stat(dest).st_mtime < 60  # the hold renewed its time
    assert sweeps == [dest]  # the unfold swept; the later hit did not
    assert sorted(n for n in os.listdir(cache) if not n.startswith(".")) == [_key(b"same bytes")]


def test_materialise_sweeps_once_for_hits_and_after_every_unfold(cache, tmp_path, monkeypatch):
    sweeps = []
    monkeypatch.setattr(op, "_sweep", lambda avatars, keep: sweeps.append(keep))
    files = [_file(tmp_path / f"{i}.imx", b"avatar %d" % i) for i in range(3)]
    for f in files:
        op._materialise(f)
    assert len(sweeps) == 3
    monkeypatch.setattr(op, "_SWEPT", False)  # a new process whose avatars are all complete
    for f in files:
        op._materialise(f)
    assert len(sweeps) == 4


@pytest.mark.parametrize(
    "data, kind, message",
    [
        (b"BAD avatar", InvalidAvatar, "that is not a usable avatar"),
        (b"OSERR avatar", Failed, "could not prepare that avatar"),
    ],
)
def test_materialise_unfold_failures(cache, tmp_path, data, kind, message):
    src = _file(tmp_path / "a.imx", data)
    with pytest.raises(AvatarError) as ei:
        op._materialise(src)
    err = ei.value
    assert type(err) is kind and str(err) == message
    assert isinstance(err.detail, Exception)
    assert err.__cause__ is None and err.__suppress_context__
    assert [n for n in os.listdir(cache) if not n.startswith(".")] == []


def test_materialise_occupied_entry_and_leftover_tmp(cache, tmp_path):
    src = _file(tmp_path / "a.imx", b"abc")
    dest = os.path.join(cache, _key(b"abc"))
    os.makedirs(os.path.join(dest, "junk"))  # not empty, no manifest
    with pytest.raises(Failed, match="could not prepare that avatar"):
        op._materialise(src)
    shutil.rmtree(dest)
    os.makedirs(dest)  # empty: replaced
    tmp = dest + ".tmp." + str(os.getpid())
    os.makedirs(os.path.join(tmp, "stale"))
    assert op._materialise(src) == dest
    assert not os.path.exists(tmp)
    assert sorted(os.listdir(dest)) == ["manifest.json", "payload.bin"]


def test_materialise_unreadable_file(cache, tmp_path, monkeypatch):
    src = _file(tmp_path / "a.imx", b"abc")

    def denied(path):
        raise PermissionError(errno.EACCES, "denied", path)

    monkeypatch.setattr(op, "_sha256_file", denied)
    with pytest.raises(Failed, match="could not prepare that avatar") as ei:
        op._materialise(src)
    assert isinstance(ei.value.detail, PermissionError) and ei.value.__cause__ is None
    with pytest.raises(FileNotFoundError):
        op._materialise(str(tmp_path / "missing.imx"))


@pytest.mark.parametrize("value, where", [("", "cwd"), ("~/vcache", "home")])
def test_cache_root_from_environment(monkeypatch, tmp_path, value, where):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("VELMORIA_CACHE_DIR", value)
    monkeypatch.chdir(tmp_path)
    root = op._cache_root()
    if where == "cwd":
        assert os.path.abspath(os.path.join(root, "avatars")) == str(tmp_path / "avatars")
    else:
        assert root == str(tmp_path / "home" / "vcache")


# --------------------------------------------------------------------------- holds and probes


def _entry(avatars, name, size=10, idle=0.0):
    path = os.path.join(avatars, name)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "manifest.json"), "wb") as f:
        f.write(b"{}")
    with open(os.path.join(path, "data"), "wb") as f:
        f.write(b"x" * size)
    _age(path, idle)
    return path


def _ename(i):
    return "sha256-" + ("%032x" % i)


def _lock(path, how):
    import fcntl

    fd = os.open(os.path.join(path, "manifest.json"), os.O_RDONLY)
    fcntl.flock(fd, how | fcntl.LOCK_NB)
    return fd


def test_probe_and_hold(cache):
    import fcntl

    e = _entry(cache, _ename(1))
    assert op._in_use(e, 0.0) is False
    assert op._in_use(os.path.join(cache, _ename(99)), 0.0) is False
    other = _lock(e, fcntl.LOCK_SH)  # probing left no lock behind
    os.close(other)
    assert op._hold(e) is True and e in op._HELD
    assert op._in_use(e, 0.0) is True  # a process counts its own entries as in use


def test_hold_refused_while_a_sweep_removes(cache, monkeypatch):
    import fcntl

    e = _entry(cache, _ename(1))
    fd = _lock(e, fcntl.LOCK_EX)  # a sweep has been granted its probe
    try:
        assert op._hold(e) is False and op._HELD == {}
    finally:
        os.close(fd)

    # The removal lands between the hold's open and its lock: the holder notices.
    real = op._fcntl

    class Racing:
        LOCK_SH, LOCK_EX, LOCK_NB = real.LOCK_SH, real.LOCK_EX, real.LOCK_NB

        @staticmethod
        def flock(fd, how):
            if how & real.LOCK_SH:
                op._discard(e)
            return real.flock(fd, how)

    monkeypatch.setattr(op, "_fcntl", Racing)
    assert op._hold(e) is False and op._HELD == {}


def test_materialise_unfolds_again_after_losing_its_entry(cache, tmp_path, monkeypatch):
    src = _file(tmp_path / "a.imx", b"abc")
    dest = os.path.join(cache, _key(b"abc"))
    _entry(cache, _key(b"abc"))
    os.remove(os.path.join(dest, "data"))
    real = op._fcntl
    raced = []

    class Racing:
        LOCK_SH, LOCK_EX, LOCK_NB = real.LOCK_SH, real.LOCK_EX, real.LOCK_NB

        @staticmethod
        def flock(fd, how):
            if how & real.LOCK_SH and not raced:
                raced.append(1)
                op._discard(dest)  # another process evicts the entry under us
            return real.flock(fd, how)

    monkeypatch.setattr(op, "_fcntl", Racing)
    assert op._materialise(src) == dest
    assert raced and sorted(os.listdir(dest)) == ["manifest.json", "payload.bin"]
    assert dest in op._HELD


def test_evict_rechecks_under_its_lock(cache):
    import fcntl

    fresh = _entry(cache, _ename(1))  # handed out since the sweep measured it as idle
    assert op._evict(fresh, 10 * HOUR) is False and os.path.isdir(fresh)
    old = _entry(cache, _ename(2), idle=2 * HOUR)
    fd = _lock(old, fcntl.LOCK_SH)
    try:
        assert op._evict(old, 2 * HOUR) is False and os.path.isdir(old)
    finally:
        os.close(fd)
    assert op._evict(old, 2 * HOUR) is True
    assert os.listdir(cache) == [_ename(1)]  # moved out of its name, then removed


def test_without_lock_facility(cache, monkeypatch):
    monkeypatch.setattr(op, "_fcntl", None)
    e = _entry(cache, _ename(1))
    assert op._hold(e) is True and op._HELD == {}
    assert op._in_use(e, 604800 - 0.5) is True
    assert op._in_use(e, 604800) is False


def test_pid_alive():
    assert op._pid_alive(os.getpid()) is True
    assert op._pid_alive(0) is True
    assert op._pid_alive(1) is True  # exists, whoever owns it
    assert op._pid_alive(2**22 + 12345) is False  # above the kernel's largest process id
    assert op._pid_alive(10**30) is False


# --------------------------------------------------------------------------- cap, size and sweep


@pytest.mark.parametrize(
    "value, cap",
    [
        (None, 10_000_000_000),
        ("", 10_000_000_000),
        ("2.5", 2_500_000_000),
        (" 3 ", 3_000_000_000),
        ("lots", 10_000_000_000),
        ("-1", 0),
        ("0.0000000015", 1),
    ],
)
def test_cache_cap(monkeypatch, value, cap):
    if value is None:
        monkeypatch.delenv("VELMORIA_AVATAR_CACHE_GB", raising=False)
    else:
        monkeypatch.setenv("VELMORIA_AVATAR_CACHE_GB", value)
    assert op._cache_cap_bytes() == cap


def test_du(tmp_path):
    (tmp_path / "a").write_bytes(b"x" * 100)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b").write_bytes(b"y" * 7)
    big = tmp_path.parent / (tmp_path.name + "_big")
    big.write_bytes(b"z" * 100000)
    (tmp_path / "link").symlink_to(big)  # counts its own size only
    (tmp_path / "dirlink").symlink_to(tmp_path / "sub")  # neither followed nor counted
    assert op._du(str(tmp_path)) == 107 + os.lstat(tmp_path / "link").st_size
    assert op._du(str(tmp_path / "nothing")) == 0


def _cap(monkeypatch, nbytes):
    monkeypatch.setattr(op, "_cache_cap_bytes", lambda: nbytes)


def test_sweep_evicts_most_idle_first(cache, monkeypatch):
    os.makedirs(cache)
    keep = _entry(cache, _ename(0), size=100, idle=100 * HOUR)
    old = _entry(cache, _ename(1), size=100, idle=50 * HOUR)
    mid = _entry(cache, _ename(2), size=100, idle=20 * HOUR)
    fresh = _entry(cache, _ename(3), size=100, idle=HOUR - 60)
    _cap(monkeypatch, 4 * 102 - 1)
    op._sweep(cache, keep)
    assert not os.path.exists(old) and os.path.exists(mid)
    _cap(monkeypatch, 0)
    op._sweep(cache, keep)
    assert not os.path.exists(mid)
    assert os.path.exists(keep) and os.path.exists(fresh)  # the caller's and the recent one stay
    assert not [n for n in os.listdir(cache) if ".tmp." in n]


def test_sweep_stops_at_cap_with_size_tiebreak(cache, monkeypatch):
    os.makedirs(cache)
    keep = _entry(cache, _ename(0), size=10)
    small = _entry(cache, _ename(1), size=40, idle=5 * HOUR)
    big = _entry(cache, _ename(2), size=60, idle=5 * HOUR)
    os.utime(small, (os.stat(big).st_mtime,) * 2)
    _cap(monkeypatch, 12 + 42 + 62 - 1)
    op._sweep(cache, keep)
    assert os.path.exists(small) and not os.path.exists(big)  # the larger goes first, then it fits
    _cap(monkeypatch, 12 + 42)
    op._sweep(cache, keep)  # exactly at the cap: nothing to do
    assert os.path.exists(small)


def test_sweep_spares_held_foreign_and_recent(cache, monkeypatch):
    import fcntl

    os.makedirs(cache)
    _cap(monkeypatch, 0)
    held = _entry(cache, _ename(1), idle=10 * HOUR)
    exact = _entry(cache, _ename(2), idle=HOUR + 1)
    foreign = [
        _entry(cache, "my-avatars", idle=100 * HOUR),
        _entry(cache, "SHA256-" + "A" * 32, idle=100 * HOUR),
        _entry(cache, "notes.tmp.1", idle=100 * HOUR),
        _entry(cache, _ename(3) + ".tmp.x", idle=100 * HOUR),
        _entry(cache, ".hidden", idle=100 * HOUR),
    ]
    plain = os.path.join(cache, _ename(4))
    with open(plain, "wb") as f:
        f.write(b"a file, not an entry")
    target = _entry(cache, _ename(5), idle=100 * HOUR)
    link = os.path.join(cache, _ename(6))
    os.symlink(target, link)
    fd = _lock(held, fcntl.LOCK_SH)  # another user of the entry
    try:
        op._sweep(cache, os.path.join(cache, _ename(9)))
    finally:
        os.close(fd)
    assert os.path.exists(held) and all(os.path.exists(p) for p in foreign)
    assert os.path.isfile(plain) and os.path.islink(link)
    assert not os.path.exists(exact) and not os.path.exists(target)


def test_sweep_temporaries(cache, monkeypatch):
    os.makedirs(cache)
    dead = 2**22 + 777
    base = _ename(1)

    def tmp(pid, idle):
        p = os.path.join(cache, f"{base}.tmp.{pid}")
        os.makedirs(p, exist_ok=True)
        _age(p, idle)
        return p

    young_dead = tmp(dead, HOUR - 60)
    old_alive = tmp(os.getpid(), 2 * HOUR)
    old_dead = tmp(dead + 1, 2 * HOUR)
    ancient_alive = tmp(1, 25 * 24 * HOUR)
    op._sweep(cache, os.path.join(cache, _ename(0)))
    assert os.path.exists(young_dead) and os.path.exists(old_alive)
    assert not os.path.exists(old_dead) and not os.path.exists(ancient_alive)


@pytest.mark.parametrize("cap", ["inf", "nan"])
def test_sweep_unusable_cap_removes_nothing(cache, monkeypatch, cap):
    os.makedirs(cache)
    monkeypatch.setenv("VELMORIA_AVATAR_CACHE_GB", cap)
    e = _entry(cache, _ename(1), idle=100 * HOUR)
    t = os.path.join(cache, _ename(2) + ".tmp.1")
    os.makedirs(t)
    _age(t, 30 * 24 * HOUR)
    op._sweep(cache, os.path.join(cache, _ename(0)))
    assert os.path.exists(e) and os.path.exists(t)
    op._sweep(os.path.join(cache, "missing"), "x")  # no avatars directory: no error


def test_sweep_partial_removal_keeps_counting(cache, monkeypatch):
    os.makedirs(cache)
    _cap(monkeypatch, 20)
    stuck = _entry(cache, _ename(1), size=100, idle=30 * HOUR)
    nxt = _entry(cache, _ename(2), size=5, idle=20 * HOUR)
    real = shutil.rmtree

    def partial(p, ignore_errors=False, **kw):
        if os.path.basename(p).startswith(_ename(1)) and os.path.isdir(p):
            os.remove(os.path.join(p, "manifest.json"))  # "data" stays behind
            return
        real(p, ignore_errors=ignore_errors, **kw)

    monkeypatch.setattr(shutil, "rmtree", partial)
    op._sweep(cache, os.path.join(cache, _ename(0)))
    # The stuck entry left its name, but its bytes remain, so the next candidate goes as well.
    assert not os.path.exists(stuck) and not os.path.exists(nxt)


def test_sweep_asks_in_use(cache, monkeypatch):
    os.makedirs(cache)
    _cap(monkeypatch, 0)
    a = _entry(cache, _ename(1), idle=10 * HOUR)
    b = _entry(cache, _ename(2), idle=5 * HOUR)
    asked = []
    monkeypatch.setattr(op, "_in_use", lambda e, idle: asked.append(e) or e == a)
    op._sweep(cache, os.path.join(cache, _ename(0)))
    assert asked == [a, b] and os.path.exists(a) and not os.path.exists(b)
