"""The demo face, rendered offline through the real renderer host as `make demo` renders it:
its colour holds still from frame to frame while its mouth follows the speech."""

import numpy as np
import pytest

from tools import litert_gen as G
from tools.signals import speech_like
import velmoria._open as op

SR = 16000
# Rows 0-63 of the frame lie above the hair: background only.
BACKGROUND_ROWS = 64


def _speech(quiet_s=2.0, loud_s=2.0):
    """Speech whose first part is whispered (a twentieth of its level) and whose second is loud."""
    quiet, loud = int(quiet_s * SR), int(loud_s * SR)
    x = speech_like(quiet + loud, seed=5)
    x[:quiet] *= 0.05
    return (x * 32767).astype(np.int16), quiet * 20 // SR


@pytest.fixture(scope="module")
def rendered(m2_face_bundle, tmp_path_factory):
    from tools import bundles

    root = tmp_path_factory.mktemp("demo_face")
    pcm, split = _speech()
    with pytest.MonkeyPatch.context() as mp:
        bundles.isolate_host_env(mp, root)
        mp.setenv("VELMORIA_CACHE_DIR", str(root / "cache"))
        with op.open(m2_face_bundle) as av:
            frames = np.stack(list(av.render(pcm)))
    return frames.astype(np.float64), split


def _mouth(frames):
    y0, y1, x0, x1 = G.MOUTH_BOX
    return frames[:, y0:y1, x0:x1].mean(axis=(1, 2, 3))


def test_background_colour_holds_still(rendered):
    frames, _ = rendered
    assert len(frames) >= 78
    bg = frames[:, :BACKGROUND_ROWS].mean(axis=(1, 2))  # (frames, 3): mean colour per frame
    jumps = np.abs(np.diff(bg, axis=0)).max(axis=1)
    assert jumps.max() < 2.0, f"background colour jumps up to {jumps.max():.1f} levels"
    # Everything above the mouth stays the same picture, whatever the speech does.
    top = int(G.MOUTH_BOX[0]) - 16
    assert np.abs(frames[:, :top] - frames[:1, :top]).max() < 2.0


def test_mouth_follows_loud_and_quiet_speech(rendered):
    frames, split = rendered
    mouth = _mouth(frames)
    quiet, loud = mouth[4:split - 4], mouth[split + 4:]
    # An open mouth is darker: the loud part opens it wider and moves it more.
    assert quiet.mean() - loud.mean() > 40.0
    assert loud.std() > 2.0 * quiet.std() and loud.max() - loud.min() > 20.0
