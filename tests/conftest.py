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
