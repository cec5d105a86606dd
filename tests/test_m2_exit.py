"""A program that ends with a mirovex-2 engine still open exits normally.

Each case runs a small program on the real renderer host and leaves its avatar (offline) or its
runtime (live) for the interpreter to collect at exit: no `with`, no close. The program must end
with status 0, without the interpreter's fatal error about a stream that a reader thread still
holds, and its host must not outlive it; also when the engine is closed only as the interpreter
finalises.
"""

import os
import resource
import sys
import textwrap
import time

import pytest

from tests.host_fakes import LIMIT_S, run_bounded
from tools import bundles

PROGRAM = textwrap.dedent(
    r"""
    import sys
    import numpy as np

    road, bundle = sys.argv[1], sys.argv[2]
    if road == "open-finalising":
        # No close at exit: the avatar is closed only when the interpreter collects it.
        import atexit
        from velmoria._mirovex2 import engine

        atexit.unregister(engine._close_live)
    speech = (np.sin(np.arange(32000) / 10.0) * 8000).astype("<i2")
    if road.startswith("open"):
        import velmoria

        av = velmoria.open(bundle)
        host = av._engine._proc
        if road in ("open-render", "open-finalising"):
            assert len(list(av.render(speech.tobytes()))) == 40
        elif road == "open-break":
            for frame in av.render(speech.tobytes()):
                break
    else:
        from velmoria import _core
        from velmoria._runtimes.mirovex2 import Mirovex2Fixture

        rt = _core.Runtime(Mirovex2Fixture(bundle))
        host = rt._stream._eng._proc
        if road == "live-push":
            rt.push_audio(speech.astype(np.float32) / 32768.0)
            assert rt.ticks_available() == 22
    print(host.pid, flush=True)
    """
)


def _gone(pid, within=10.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("road", ["open-render", "open-break", "open", "open-finalising", "live-push"])
def test_a_program_that_leaves_its_engine_open_exits_normally(m2_face_bundle, tmp_path, road):
    env = bundles.host_env(tmp_path)
    env["VELMORIA_CACHE_DIR"] = str(tmp_path / "cache")
    ran = run_bounded([sys.executable, "-c", PROGRAM, road, m2_face_bundle], env,
                      mem=resource.RLIM_INFINITY, timeout=LIMIT_S)
    assert "Fatal Python error" not in ran.err
    assert ran.status == 0, ran.err[-3000:]
    assert _gone(int(ran.out.split()[-1]))
