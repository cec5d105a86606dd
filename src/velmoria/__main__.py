"""Command line of velmoria.

    python -m velmoria render <avatar> <audio> [-o out.mp4]

renders the speech in <audio> with the avatar at <avatar> (a file or a directory on this
machine) and writes an H.264 MP4 with the speech muxed in (by default "<audio name>-avatar.mp4"
in the current folder).
"""

from __future__ import annotations

import argparse
import os
import re
import sys

from velmoria._video import _write  # noqa: F401 - the writer, importable from here too

_CODE = re.compile(r"^[A-Z][A-Z0-9]{9}$")


def _parser():
    p = argparse.ArgumentParser(prog="python -m velmoria",
                                description="Render a talking avatar from speech.")
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("render", help="render speech with an avatar into an MP4 file")
    r.add_argument("avatar", help="avatar file or directory on this machine")
    r.add_argument("audio", help="speech audio file (any format ffmpeg reads)")
    r.add_argument("-o", "--output", default=None,
                   help="MP4 file to write (default: <audio name>-avatar.mp4 in the current folder)")
    return p


def _say_error(e):
    msg = str(e) or type(e).__name__
    detail = getattr(e, "detail", None)
    print(f"velmoria: {msg}", file=sys.stderr)
    if detail is not None and str(detail) and str(detail) != msg:
        print(f"  detail: {detail}", file=sys.stderr)


def main(argv=None):
    args = _parser().parse_args(argv)
    if args.command == "render":
        output = args.output
        if output is None:
            stem = os.path.splitext(os.path.basename(os.path.normpath(args.audio)))[0] or "speech"
            output = stem + "-avatar.mp4"
        return _render(args.avatar, args.audio, output)
    return 2


def _render(avatar_path, audio, output):
    if not os.path.exists(avatar_path) and _CODE.match(avatar_path):
        print(f"velmoria: {avatar_path} names an avatar held by the service; this command "
              "renders avatars that are on this machine and cannot fetch one. Download the "
              "avatar file and give its path, or render it in the cloud with the Video API "
              "(POST /v1/video/generate).", file=sys.stderr)
        return 1
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        print(f"velmoria: no folder at {folder} to write the video into", file=sys.stderr)
        return 1
    from velmoria._errors import AvatarError
    from velmoria._open import open as open_avatar

    try:
        with open_avatar(avatar_path) as avatar:
            n = avatar.render(audio, out_mp4=output)
    except (AvatarError, OSError, TypeError) as e:
        _say_error(e)
        return 1
    print(f"wrote {n} frames to {os.path.abspath(output)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
