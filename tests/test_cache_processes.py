"""The avatar cache shared by real processes: one entry per content, locks that outlive the call,
sweeps that spare held and foreign directories, and a lost unfold race."""

import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from tools import avatars
import velmoria._open as op

# A child process that materialises one avatar file, reports, and keeps its hold until told to go.
CHILD = textwrap.dedent(
    r"""
    import sys
    import velmoria._offline as offline
    import velmoria._open as op

    real_unfold = offline.unfold_imx

    def paused_unfold(source, directory):
        real_unfold(source, directory)
        print("unfolded", flush=True)
        sys.stdin.readline()

    if sys.argv[2] == "pause":
        offline.unfold_imx = paused_unfold
    dest = op._materialise(sys.argv[1])
    print("dest", dest, op._SWEPT, dest in op._HELD, flush=True)
    sys.stdin.readline()
    """
)


class Child:
    def __init__(self, path, mode="plain"):
        self.p = subprocess.Popen(
            [sys.executable, "-c", CHILD, path, mode],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def line(self):
        out = self.p.stdout.readline()
        assert out, "the child process ended early"
        return out.split()

    def go(self):
        self.p.stdin.write("go\n")
        self.p.stdin.flush()

    def finish(self):
        self.go()
        self.p.stdin.close()
        assert self.p.wait(timeout=60) == 0


@pytest.fixture
def env(cache, tmp_path):
    children = []
    yield tmp_path, str(cache / "avatars"), children
    for c in children:
        if c.p.poll() is None:
            c.p.kill()
            c.p.wait()


def _age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t))


def test_shared_entry_locks_and_sweep(env, monkeypatch):
    tmp, avatars_dir, children = env
    for sub in ("one", "two"):
        (tmp / sub).mkdir()
    a = avatars.make_solvane2(tmp / "one", form="imx")
    b = str(tmp / "copy-of-a.imx")
    shutil.copyfile(a, b)
    c = avatars.make_solvane2(tmp / "two", form="imx", width=32)

    holder = Child(a)
    children.append(holder)
    _, dest, swept, held = holder.line()
    assert held == "True" and swept == "True"  # it unfolded, so it swept
    second = Child(b)
    children.append(second)
    assert second.line()[1] == dest  # same bytes, same entry
    second.finish()
    other = Child(c)
    children.append(other)
    other_dest = other.line()[1]
    other.finish()
    assert other_dest != dest
    assert len(os.listdir(os.path.join(avatars_dir, ".idx"))) == 3  # one memo per path
    assert os.path.isfile(os.path.join(dest, "manifest.json"))

    # The holder's lock outlives its call; the entry whose users are gone is free.
    assert op._in_use(dest, 0.0) is True
    assert op._in_use(other_dest, 0.0) is False

    # A sweep down to nothing spares the held entry and every directory the cache did not make.
    foreign = os.path.join(avatars_dir, "my-avatars")
    os.makedirs(os.path.join(foreign, "keep-me"))
    for p in (dest, other_dest, foreign):
        _age(p, 10 * 3600)
    monkeypatch.setenv("VELMORIA_AVATAR_CACHE_GB", "0")
    op._sweep(avatars_dir, os.path.join(avatars_dir, "sha256-" + "0" * 32))
    assert os.path.isdir(dest) and os.path.isdir(os.path.join(foreign, "keep-me"))
    assert not os.path.exists(other_dest)
    assert not [n for n in os.listdir(avatars_dir) if ".tmp." in n]

    holder.finish()  # the lock ends with its process
    assert op._in_use(dest, 0.0) is False
    op._sweep(avatars_dir, os.path.join(avatars_dir, "sha256-" + "0" * 32))
    assert not os.path.exists(dest) and os.path.isdir(foreign)


def test_lost_unfold_race_takes_the_winner(env):
    tmp, avatars_dir, children = env
    (tmp / "a").mkdir()
    a = avatars.make_solvane2(tmp / "a", form="imx")
    b = str(tmp / "b.imx")
    shutil.copyfile(a, b)

    slow = Child(a, mode="pause")
    children.append(slow)
    assert slow.line() == ["unfolded"]  # its temporary directory is complete, not yet renamed
    dest = op._materialise(b)  # this process wins the race
    slow.go()
    _, child_dest, swept, held = slow.line()
    assert child_dest == dest and held == "True"
    assert swept == "False"  # the loser takes the winner's entry without sweeping
    slow.finish()
    assert sorted(n for n in os.listdir(avatars_dir) if not n.startswith(".")) == [os.path.basename(dest)]
    assert sorted(os.listdir(dest)) == ["face.npy", "manifest.json"]
