"""Fixtures shared by several test files."""

import os

import pytest


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """A private avatar cache under ``tmp_path``: its root, with the open module's per-process
    holds and sweep flag reset (and the holds' descriptors closed afterwards)."""
    import velmoria._open as op

    monkeypatch.setenv("VELMORIA_CACHE_DIR", str(tmp_path / "cache"))
    held = {}
    monkeypatch.setattr(op, "_HELD", held)
    monkeypatch.setattr(op, "_SWEPT", False)
    yield tmp_path / "cache"
    for fd in held.values():
        os.close(fd)
