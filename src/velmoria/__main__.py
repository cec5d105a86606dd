"""Command line of velmoria, and the video-file writer behind ``Avatar.render(out_mp4=...)``.

    python -m velmoria render <avatar> <audio> [-o out.mp4]

renders the speech in <audio> with the avatar at <avatar> (a file or a directory on this
machine) and writes an H.264 MP4 with the speech muxed in (by default "<audio name>-avatar.mp4"
in the current folder).
"""

from __future__ import annotations

import argparse
import itertools
import os
import re
import subprocess
import sys
import tempfile

_DEFAULT_FPS = 25
_STDERR_KEEP = 2000          # characters of ffmpeg's error output kept in a failure's detail
_CODE = re.compile(r"^[A-Z][A-Z0-9]{9}$")


def _errors():
    from velmoria._errors import Failed, refuse

    return Failed, refuse


def _engine_fps(avatar):
    """Frame rate of the avatar's engine (20 for mirovex-2; 25 when it reports none)."""
    fps = getattr(getattr(avatar, "_engine", None), "frames_per_second", None)
    try:
        fps = float(fps)
    except (TypeError, ValueError):
        return _DEFAULT_FPS
    if not fps > 0 or fps != fps:
        return _DEFAULT_FPS
    return int(fps) if fps.is_integer() else fps


def _ffmpeg_command(width, height, fps, audio_path, out_path):
    cmd = [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}",
        "-framerate", str(fps), "-i", "pipe:0",
    ]
    if audio_path is not None:
        cmd += ["-i", "file:" + os.path.abspath(audio_path)]
    cmd += ["-map", "0:v:0"]
    if audio_path is not None:
        cmd += ["-map", "1:a:0", "-c:a", "aac", "-b:a", "128k"]
    cmd += [
        # yuv420p needs even sides; pad an odd frame by one black row or column
        "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
        "-r", str(fps), "-movflags", "+faststart", "-f", "mp4", "file:" + out_path,
    ]
    return cmd


def _read_tail(f):
    f.seek(0)
    text = f.read().decode("utf-8", "replace").strip()
    return text[-_STDERR_KEEP:] if text else "ffmpeg wrote no message"


def _write(avatar, audio, out_mp4):
    """Render `audio` with `avatar` into the H.264 MP4 `out_mp4`; return the frames written.

    The speech is muxed in when `audio` is a file path. The video is written to a
    temporary file beside `out_mp4` and moved into place only when ffmpeg succeeds, so a
    failed render never leaves a partial video (nor clobbers an earlier one).
    """
    import numpy as np

    Failed, refuse = _errors()
    out = os.path.abspath(os.fspath(out_mp4))
    audio_path = os.fspath(audio) if isinstance(audio, (str, os.PathLike)) else None
    if isinstance(audio_path, bytes):
        audio_path = None
    fps = _engine_fps(avatar)

    fd, tmp = tempfile.mkstemp(
        prefix="." + os.path.basename(out) + ".", suffix=".part", dir=os.path.dirname(out))
    os.close(fd)
    frames = avatar.render(audio)
    proc = None
    errf = None
    ok = False
    try:
        first = next(frames, None)
        if first is None:
            raise refuse(Failed, "no frames came out of that render, so there is no video to write",
                         "the audio is shorter than one frame")
        first = np.asarray(first)
        if first.dtype != np.uint8 or first.ndim != 3 or first.shape[2] != 3:
            raise refuse(Failed, "the render gave frames that cannot be written to a video",
                         f"frame dtype={first.dtype} shape={first.shape}")
        shape = first.shape
        height, width = shape[0], shape[1]
        errf = tempfile.TemporaryFile()
        try:
            proc = subprocess.Popen(
                _ffmpeg_command(width, height, fps, audio_path, tmp),
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errf)
        except FileNotFoundError as e:
            raise refuse(Failed, "could not write that video: the ffmpeg program is not installed",
                         e) from None
        n = 0
        broken = None
        for fr in itertools.chain((first,), frames):
            fr = np.ascontiguousarray(fr)
            if fr.shape != shape or fr.dtype != np.uint8:
                raise refuse(Failed, "the render gave frames that cannot be written to a video",
                             f"frame {n}: dtype={fr.dtype} shape={fr.shape}, first was {shape}")
            try:
                proc.stdin.write(memoryview(fr).cast("B"))
            except (BrokenPipeError, ConnectionResetError) as e:
                broken = e
                break
            n += 1
        try:
            proc.stdin.close()
        except (BrokenPipeError, ConnectionResetError) as e:
            broken = broken or e
        rc = proc.wait()
        if rc != 0 or broken is not None:
            raise refuse(Failed, "could not write that video",
                         f"ffmpeg exit status {rc}: {_read_tail(errf)}")
        os.replace(tmp, out)
        ok = True
        return n
    finally:
        frames.close()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        if errf is not None:
            errf.close()
        if not ok:
            try:
                os.unlink(tmp)
            except OSError:
                pass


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
