"""The video-file writer: renders speech with an avatar into an H.264 MP4.

Used by ``Avatar.render(out_mp4=...)`` and by the command line, which both refuse, through
`_check_output`, an output that would land on the render's own inputs.
"""

from __future__ import annotations

import errno
import itertools
import os
import stat
import subprocess
import tempfile
from fractions import Fraction

_DEFAULT_FPS = 25
_STDERR_KEEP = 2000          # characters of ffmpeg's error output kept in a failure's detail
_TMP_TRIES = 100             # fresh names tried for the temporary video before giving up


class OutputClash(ValueError):
    """The video output is the audio input or the avatar, or lies inside an avatar folder: writing
    it would destroy an input of its own render."""


def _check_output(output, avatar, audio):
    """Refuse a video output before anything is rendered or written; returns None when it may be
    written (an existing file of that name is then replaced).

    Raises, with a text that names `output` as it was given:
    - FileNotFoundError or NotADirectoryError when there is no folder to write it into
      ("no folder at <folder> to write the video into");
    - IsADirectoryError when it names a folder;
    - OutputClash when it is the `audio` file (a path; anything else is not looked at), the
      `avatar` file, or lies inside the `avatar` folder. Links are followed. An `avatar` of None
      (not known) is not looked at.
    The OSErrors carry their text as `strerror` and `output` as `filename`.
    """
    folder = os.path.dirname(os.path.abspath(output))
    try:
        code = None if stat.S_ISDIR(os.stat(folder).st_mode) else errno.ENOTDIR
    except OSError as e:  # another failure (a folder not searchable) is the writer's to report
        code = e.errno if e.errno in (errno.ENOENT, errno.ENOTDIR) else None
    if code is not None:
        raise OSError(code, f"no folder at {folder} to write the video into", output)
    if os.path.isdir(output):
        raise IsADirectoryError(errno.EISDIR, f"the output {output} is a folder, not a video file",
                                output)
    if audio is not None and _same_file(output, audio):
        raise OutputClash(f"the output {output} is the audio input")
    if avatar is None:
        return
    if _same_file(output, avatar):
        raise OutputClash(f"the output {output} is the avatar")
    if os.path.isdir(avatar) and _inside(os.path.realpath(output), os.path.realpath(avatar)):
        raise OutputClash(f"the output {output} lies inside the avatar folder {avatar}")


def _errors():
    from velmoria._errors import Failed, refuse

    return Failed, refuse


def _engine_fps(avatar):
    """Frame rate of the avatar's engine, as an integer or a fraction: the rate it reports (20 for
    mirovex-2), else a solvane-1 fixture's own rate (its sample rate over its samples per tick),
    else 25."""
    engine = getattr(avatar, "_engine", None)
    fps = getattr(engine, "frames_per_second", None)
    if fps is None:
        fps = _fixture_fps(engine)
    try:
        fps = Fraction(fps).limit_denominator(100000)
    except (TypeError, ValueError, OverflowError):
        return _DEFAULT_FPS
    if not fps > 0:
        return _DEFAULT_FPS
    return int(fps) if fps.denominator == 1 else fps


def _fixture_fps(engine):
    """The rate of the solvane-1 fixture that the fixture adapter runs, or None for other engines.

    The adapter itself reports no rate (a render through it is not checked for missing frames);
    its frames still come one per tick of the fixture.
    """
    fx = getattr(engine, "_fx", None)
    rate = getattr(fx, "audio_sample_rate", None)
    spt = getattr(fx, "audio_samples_per_tick", None)
    if type(rate) is int and type(spt) is int and rate > 0 and spt > 0:
        return Fraction(rate, spt)
    return None


def _rate_text(fps):
    """A frame rate as ffmpeg takes it: "20", or an exact fraction such as "640/29"."""
    fps = Fraction(fps)
    return str(fps.numerator) if fps.denominator == 1 else f"{fps.numerator}/{fps.denominator}"


def _new_temporary(out):
    """Create the hidden temporary file beside ``out`` that ffmpeg writes into; returns its path.

    It is created the way any new file is (permissions 0666 less the caller's umask, as `touch`
    would give), so that the finished video, moved into place from it, has them too. An error
    names the requested ``out``, not the temporary.
    """
    prefix = os.path.join(os.path.dirname(out), "." + os.path.basename(out) + ".")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(_TMP_TRIES):
        tmp = prefix + os.urandom(6).hex() + ".part"
        try:
            fd = os.open(tmp, flags, 0o666)
        except FileExistsError:
            continue
        except OSError as e:
            raise OSError(e.errno, e.strerror, out) from None
        os.close(fd)
        return tmp
    raise FileExistsError(17, "no free name for its temporary file", out)


def _ffmpeg_command(width, height, fps, audio_path, out_path):
    rate = _rate_text(fps)
    cmd = [
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}",
        "-framerate", rate, "-i", "pipe:0",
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
        "-r", rate, "-movflags", "+faststart", "-f", "mp4", "file:" + out_path,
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
    failed render never leaves a partial video (nor clobbers an earlier one). An `out_mp4`
    that `_check_output` refuses (no folder for it, a folder, the audio, the avatar the
    caller opened, or a path inside that avatar folder) is refused before anything is
    rendered or written. Whatever ends the render, ffmpeg is ended and its pipes closed
    before this returns or raises.
    """
    import numpy as np

    Failed, refuse = _errors()
    name = os.fsdecode(out_mp4)
    audio_path = os.fspath(audio) if isinstance(audio, (str, os.PathLike)) else None
    if isinstance(audio_path, bytes):
        audio_path = None
    _check_output(name, getattr(avatar, "_source", None), audio_path)
    out = os.path.abspath(name)
    fps = _engine_fps(avatar)

    tmp = _new_temporary(out)
    frames = None
    proc = None
    errf = None
    ok = False
    try:
        frames = avatar.render(audio)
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
        try:
            if frames is not None:
                frames.close()
        finally:
            if proc is not None:
                _end_ffmpeg(proc)
            if errf is not None:
                errf.close()
            if not ok:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass


def _inside(path, folder):
    try:
        return os.path.commonpath([folder, path]) == folder
    except ValueError:  # on different drives
        return False


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):  # either one missing or unreadable: not the same file
        return False


def _end_ffmpeg(proc):
    """End ffmpeg and close its input: killed when it is still running (the video is then
    abandoned), and reaped either way.

    The caller's error may keep the writer's frame, and with it this process object, alive for a
    long time (an engine can hold on to the error that stopped it); nothing of ffmpeg stays
    open meanwhile.
    """
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    try:
        proc.stdin.close()  # ffmpeg is gone: what is still buffered cannot block
    except OSError:  # a broken pipe: the descriptor is closed all the same
        pass
