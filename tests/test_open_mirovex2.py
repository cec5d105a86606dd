"""A mirovex-2 avatar opened and rendered offline through the real renderer host."""

import os

import numpy as np
import pytest

from tests.host_fakes import Call, freeze, reap
from tools import avatars
from tools import bundles
import velmoria._open as op
from velmoria._errors import Failed
from velmoria._mirovex2 import engine as m2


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


@pytest.mark.parametrize("seconds", [10.0, 0.05], ids=["while-writing", "while-waiting"])
def test_a_host_that_stops_answering_fails_the_render_and_every_later_one(bundle, host_env, monkeypatch,
                                                                          seconds):
    # A frozen host: the render's audio fills its input (a long clip) or its frames never come
    # (a short one); after the stall limit the render fails, the host is ended, and later renders
    # on the avatar fail at once the same way.
    monkeypatch.setattr(m2, "_STALL_S", 1.0)
    with op.open(bundle) as av:
        proc = av._engine._proc
        try:
            freeze(proc)
            err = Call(lambda: list(av.render(avatars.pcm(seconds)))).outcome()
            assert isinstance(err, Failed), err
            assert "stopped answering" in str(err) and "open the avatar again" in str(err)
            assert proc.poll() is not None
            again = Call(lambda: list(av.render(avatars.pcm(1.0)))).outcome(5.0)
            assert isinstance(again, Failed) and str(again) == str(err)
        finally:
            reap(proc)
