"""Fixtures shared by several test files."""

import os

import pytest


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """A private avatar cache under ``tmp_path``: its root, with no size limit set from outside and
    the open module's per-process holds and sweep flag reset (the holds' descriptors closed
    afterwards)."""
    import velmoria._open as op

    monkeypatch.setenv("VELMORIA_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.delenv("VELMORIA_AVATAR_CACHE_GB", raising=False)
    held = {}
    monkeypatch.setattr(op, "_HELD", held)
    monkeypatch.setattr(op, "_SWEPT", False)
    yield tmp_path / "cache"
    for fd in held.values():
        os.close(fd)


@pytest.fixture(scope="session")
def s2u_pack(tmp_path_factory):
    """A generated s2u model pack directory (`tools.s2u_gen.make_pack`), made once per session
    and shared: tests read it and never change it."""
    from tools import s2u_gen

    return s2u_gen.make_pack(tmp_path_factory.mktemp("s2u_pack"))


@pytest.fixture(scope="session")
def s2u_identity(tmp_path_factory):
    """A generated s2u identity archive (`tools.s2u_gen.make_identity`), made once per session
    and shared: tests read it and never change it."""
    from tools import s2u_gen

    return s2u_gen.make_identity(tmp_path_factory.mktemp("s2u_identity") / "identity.npz")


@pytest.fixture(scope="session")
def m2_face_bundle(tmp_path_factory):
    """A mirovex-2 directory bundle with a face (`tools.bundles.make_bundle`), made once per
    session and shared: tests read it and never change it (rendering leaves it as it is)."""
    from tools import bundles

    return bundles.make_bundle(tmp_path_factory.mktemp("m2_face") / "m2", face=True)


@pytest.fixture
def m2_bundle(m2_face_bundle, tmp_path, monkeypatch):
    """The shared mirovex-2 face bundle, the host's environment kept inside ``tmp_path``."""
    from tools import bundles

    bundles.isolate_host_env(monkeypatch, tmp_path)
    return m2_face_bundle


@pytest.fixture
def collected_inside():
    """Step the garbage collector into a render: `steps(avatar, dropped, clip, thresholds)`, for each
    first-generation threshold in turn, starts a render of `dropped`, takes two frames and drops
    it in a reference cycle (as a caller does that keeps the exception of its frame loop), then
    renders `clip` on a thread of its own with the collector's threshold set, so that the
    collector ends the dropped render at a different allocation of the new one each time.
    Returns what each render of `clip` gave (its frames, or its error); a render that does not
    end fails the test."""
    import gc
    import threading

    before = gc.get_threshold()

    def drop(avatar, audio):
        gen = avatar.render(audio)
        next(gen)
        next(gen)
        cycle = [gen]
        cycle.append(cycle)

    def steps(avatar, dropped, clip, thresholds):
        results = []
        for t in thresholds:
            gc.collect()
            drop(avatar, dropped)
            got = []

            def run():
                gc.set_threshold(t, *before[1:])
                try:
                    got.append(list(avatar.render(clip)))
                except Exception as e:  # noqa: BLE001 - handed to the test
                    got.append(e)
                finally:
                    gc.set_threshold(*before)

            th = threading.Thread(target=run, daemon=True)
            th.start()
            th.join(60)
            assert not th.is_alive(), f"the render froze with the collector's threshold at {t}"
            results.append(got[0])
        return results

    yield steps
    gc.set_threshold(*before)
    gc.collect()
