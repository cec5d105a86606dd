#!/usr/bin/env python3
"""Demo: two generated avatars speak one sentence, into out/demo.mp4 and out/demo-s2u.mp4.

Builds the two demo avatars with the repository's model generators: a mirovex-2 bundle (a
simple face whose mouth follows the speech, rendered by the real renderer host process at
20 fps) and an s2u avatar file (a drawn face whose mouth opens with the speech, whose head
moves a little and whose eyes blink, rendered by the s2u engine at 25 fps). Speaks a
sentence with espeak-ng, renders it with each avatar through `velmoria._open.open()`, and
prints each video's frames and duration against the speech.
"""

import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "out")
sys.path.insert(0, ROOT)  # the generators in tools/
SENTENCE = ("Hello! I am a talking avatar. Every frame of this video was rendered "
            "on a plain CPU from the sound of my voice.")


def build_mirovex2(directory):
    """A fresh mirovex-2 demo bundle directory (face decoder) made by the model generator."""
    from tools.bundles import make_bundle

    if os.path.exists(directory):
        shutil.rmtree(directory)
    return make_bundle(directory, form="dir", face=True)


def build_s2u(path):
    """A fresh s2u demo avatar file (IMX) made by the s2u generator."""
    from tools.s2u_gen import make_avatar

    if os.path.exists(path):
        os.unlink(path)
    return make_avatar(path)


def speak(text, wav):
    if shutil.which("espeak-ng") is None:
        sys.exit("demo: espeak-ng is not installed (run `make setup`)")
    subprocess.run(["espeak-ng", "-s", "150", "-w", wav, text], check=True)


def duration(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration",
         "-of", "default=noprint_wrappers=1:nokey=1", "file:" + path],
        capture_output=True, text=True, check=True).stdout
    return float(out.strip())


def render(avatar, wav, mp4, fps):
    from velmoria._open import open as open_avatar

    with open_avatar(avatar) as av:
        frames = av.render(wav, out_mp4=mp4)
    print(f"demo: wrote {mp4}")
    print(f"demo: {frames} frames at {fps} fps = {frames / fps:.2f} s of video "
          f"for {duration(wav):.2f} s of speech (MP4 duration {duration(mp4):.2f} s)")


def main():
    os.makedirs(OUT, exist_ok=True)
    # The s2u avatar file is unfolded into an avatar cache: the demo keeps its own under out/.
    os.environ.setdefault("VELMORIA_CACHE_DIR", os.path.join(OUT, "cache"))
    wav = os.path.join(OUT, "demo.wav")
    speak(SENTENCE, wav)
    render(build_mirovex2(os.path.join(OUT, "demo-avatar")), wav, os.path.join(OUT, "demo.mp4"), 20)
    render(build_s2u(os.path.join(OUT, "demo-s2u.imx")), wav, os.path.join(OUT, "demo-s2u.mp4"), 25)


if __name__ == "__main__":
    main()
