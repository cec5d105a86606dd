"""A mirovex-2 avatar opened and rendered offline through the real renderer host."""

import os

import numpy as np
import pytest

from tools import avatars
from tools import bundles
import velmoria._open as op


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return bundles.make_bundle(str(tmp_path_factory.mktemp("m2") / "avatar"), form="imx")


@pytest.fixture
def host_env(cache, tmp_path, monkeypatch):
    bundles.isolate_host_env(monkeypatch, tmp_path)


def test_render_through_the_host(bundle, host_env):
    with op.open(bundle) as av:
        assert av._engine_id == "mirovex2" and type(av._engine).__name__ == "Mirovex2Engine"
        frames = list(av.render(avatars.pcm(1.0)))
        assert len(frames) >= 18  # 20 implied at 20 fps, with the allowed slack
        assert frames[0].shape == (720, 416, 3) and frames[0].dtype == np.uint8
        assert av._render_stats.frames == len(frames)

        # Stopping early interrupts the host's stream; the next render starts clean.
        gen = av.render([avatars.pcm(0.5), avatars.pcm(0.5)])
        assert next(gen).shape == (720, 416, 3)
        gen.close()
        again = list(av.render(avatars.pcm(1.0)))
        assert len(again) == len(frames)
        assert all(np.array_equal(a, b) for a, b in zip(frames, again))
    assert not os.path.exists(os.path.join(os.environ["VELMORIA_CACHE_DIR"], "avatars"))
