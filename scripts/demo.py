#!/usr/bin/env python3
"""Demo: a generated mirovex-2 avatar speaks one sentence into out/demo.mp4.

Builds a demo avatar bundle (a simple face whose mouth follows the speech) with the
repository's model generator, speaks a sentence with espeak-ng, renders it through
`velmoria._open.open()` and the real renderer host, and prints where the video is.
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


def build_avatar(directory):
    """A fresh demo bundle directory (face decoder) made by the repository's model generator."""
    from tools.bundles import make_bundle

    if os.path.exists(directory):
        shutil.rmtree(directory)
    return make_bundle(directory, form="dir", face=True)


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


def main():
    from velmoria._open import open as open_avatar

    os.makedirs(OUT, exist_ok=True)
    avatar = build_avatar(os.path.join(OUT, "demo-avatar"))
    wav = os.path.join(OUT, "demo.wav")
    mp4 = os.path.join(OUT, "demo.mp4")
    speak(SENTENCE, wav)
    with open_avatar(avatar) as av:
        frames = av.render(wav, out_mp4=mp4)
    print(f"demo: wrote {mp4}")
    print(f"demo: {frames} frames at 20 fps = {frames / 20:.2f} s of video "
          f"for {duration(wav):.2f} s of speech (MP4 duration {duration(mp4):.2f} s)")


if __name__ == "__main__":
    main()
