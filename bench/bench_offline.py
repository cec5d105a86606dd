#!/usr/bin/env python3
"""Offline render speed of a mirovex-2 avatar against real time.

Renders the demo sentence (spoken by espeak-ng) through `velmoria._open.open()` and the
real renderer host, and prints the start-up time, the render rate in frames per second
and the real-time factor (render seconds per second of speech; below 1 is faster than
real time).
"""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, ROOT)


def main():
    from tools.bundles import make_bundle
    from demo import SENTENCE

    from velmoria._open import _pcm, open as open_avatar

    with tempfile.TemporaryDirectory() as tmp:
        os.environ.setdefault("MIROVEX2_STAGE_DIR", tmp)
        os.environ.setdefault("VELMORIA_CACHE_DIR", os.path.join(tmp, "cache"))
        avatar = make_bundle(os.path.join(tmp, "avatar"), form="dir", face=True)
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-s", "150", "-w", wav, SENTENCE], check=True)
        speech_s = len(_pcm(wav)) / 32000.0

        t0 = time.perf_counter()
        with open_avatar(avatar) as av:
            t_open = time.perf_counter() - t0
            t1 = time.perf_counter()
            n = sum(1 for _ in av.render(wav))
            t_render = time.perf_counter() - t1
            stats = av._render_stats
    print(f"speech            {speech_s:8.2f} s")
    print(f"open (host start) {t_open:8.2f} s")
    print(f"render            {t_render:8.2f} s for {n} frames = {n / t_render:6.1f} fps")
    print(f"real-time factor  {t_render / speech_s:8.3f} (render s per speech s; 20 fps needed)")
    if stats is not None:
        print(f"steady state      {stats.render_fps:8.1f} fps over {stats.render_seconds:.2f} s")


if __name__ == "__main__":
    main()
