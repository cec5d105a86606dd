"""Command line of velmoria.

    python -m velmoria render <avatar> <audio> [-o out.mp4]

renders the speech in <audio> with the avatar at <avatar> (a file or a directory on this
machine) and writes an H.264 MP4 with the speech muxed in (by default "<audio name>-avatar.mp4"
in the current folder). An existing video of that name is replaced; an output that would land on
the audio, on the avatar or inside an avatar folder, or that names a folder, is refused before
anything is rendered.

SIGTERM and Ctrl-C stop a render cleanly: the partial video is removed, the renderer and ffmpeg
end with the command, and it exits with status 143 or 130 after one line on standard error.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import signal
import sys
import threading

from velmoria._video import OutputClash, _check_output
from velmoria._video import _write  # noqa: F401 - the writer, importable from here too

_CODE = re.compile(r"^[A-Z][A-Z0-9]{9}$")
# Exit status of a render stopped by a signal: 128 + the signal's number, as a shell reports it.
_STOP_STATUS = {"SIGINT": 130, "SIGTERM": 143}
_STOP_NAMES = {"SIGINT": "Ctrl-C", "SIGTERM": "SIGTERM"}
_OTHER_OUTPUT = "; give another output file with -o"


class _Terminated(BaseException):
    """Raised in the main thread when SIGTERM asks the command to stop (as Ctrl-C raises
    KeyboardInterrupt), so that the render unwinds: its partial video removed, its renderer and
    ffmpeg ended."""


class _Stop:
    """The stop signals of one command: SIGTERM and Ctrl-C stop the work in an `armed()` block by
    raising there (`_Terminated`, KeyboardInterrupt); the first signal alone counts, so the
    clean-up that follows runs to its end. A signal outside such a block is noted and raised when
    the next block starts."""

    __slots__ = ("first", "raised", "_armed")

    def __init__(self):
        self.first = None     # name of the first stop signal taken
        self.raised = False   # whether it was raised into the work
        self._armed = False

    def __call__(self, signum, frame):
        if self.first is not None:
            return
        self.first = signal.Signals(signum).name
        if self._armed:
            self._raise()

    @contextlib.contextmanager
    def armed(self):
        if self.first is not None:
            self._raise()
        self._armed = True
        try:
            yield
        finally:
            self._armed = False

    def _raise(self):
        self.raised = True
        if self.first == "SIGINT":
            raise KeyboardInterrupt
        raise _Terminated(self.first)

    def report(self):
        """Say that the command was stopped; returns its exit status."""
        name = self.first or "SIGINT"
        print(f"velmoria: stopped by {_STOP_NAMES[name]}", file=sys.stderr)
        return _STOP_STATUS[name]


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
    with _stop_signals() as stop:
        try:
            args = _parser().parse_args(argv)
            if args.command != "render":
                return 2
            output = args.output
            if output is None:
                stem = os.path.splitext(os.path.basename(os.path.normpath(args.audio)))[0] or "speech"
                output = stem + "-avatar.mp4"
            return _render(args.avatar, args.audio, output, stop)
        except (KeyboardInterrupt, _Terminated):
            # Unwound: the partial video is gone, the renderer and ffmpeg have ended.
            return stop.report()


def _render(avatar_path, audio, output, stop):
    if not os.path.exists(avatar_path) and _CODE.match(avatar_path):
        print(f"velmoria: {avatar_path} names an avatar held by the service; this command "
              "renders avatars that are on this machine and cannot fetch one. Download the "
              "avatar file and give its path, or render it in the cloud with the Video API "
              "(POST /v1/video/generate).", file=sys.stderr)
        return 1
    try:
        _check_output(output, avatar_path, audio)
    except (OSError, OutputClash) as e:
        _say_refused(e)
        return 1
    from velmoria._errors import AvatarError
    from velmoria._open import open as open_avatar

    try:
        with stop.armed():
            avatar = open_avatar(avatar_path)
        try:
            with stop.armed():
                n = avatar.render(audio, out_mp4=output)
        finally:
            # Not armed: a stop signal now waits for the renderer to end (and once the video is
            # complete, the command ends as it would have).
            avatar.close()
    except OutputClash as e:  # the writer's own look at the output, after the files changed
        _say_refused(e)
        return 1
    except (AvatarError, OSError, TypeError) as e:
        if stop.raised:  # an error of the unwinding stands in for the stop
            return stop.report()
        _say_error(e)
        return 1
    print(f"wrote {n} frames to {os.path.abspath(output)}")
    return 0


def _say_refused(e):
    """One line for an output that `_check_output` refused; one that another output would mend
    gets the advice to give one."""
    text = e.strerror if isinstance(e, OSError) else str(e)
    advice = _OTHER_OUTPUT if isinstance(e, (OutputClash, IsADirectoryError)) else ""
    print(f"velmoria: {text}{advice}", file=sys.stderr)


@contextlib.contextmanager
def _stop_signals():
    """A `_Stop` that takes SIGTERM and SIGINT while the block runs; the previous handlers come
    back afterwards. Only the main thread can take signals: elsewhere none is taken."""
    stop = _Stop()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return
    nums = [getattr(signal, n) for n in _STOP_STATUS if hasattr(signal, n)]
    before = {num: signal.getsignal(num) for num in nums}
    for num in nums:
        signal.signal(num, stop)
    try:
        yield stop
    finally:
        for num in nums:
            old = before[num]
            signal.signal(num, signal.SIG_DFL if old is None else old)


if __name__ == "__main__":
    sys.exit(main())
