"""The host as a process: command line, start-up and the frame protocol.

``main(argv)`` reads the command line, ``_run`` loads the bundle, the colour correction,
the model chain and the renderer, and ``_serve`` announces the stream with one READY
line on standard output and then answers audio records on standard input with frame
records until the input ends. The protocol loop itself runs in C++ (``_native``); this
module keeps the orchestration and the messages.
"""

import json
import os
import sys

from . import _native
from . import entry as _entry
from .consts import FH, FPS, FW, SR, STEADY_PX
from .log import _elog

__all__ = [
    "main", "_run", "_serve", "read_exact", "write_frame", "emit", "_IN", "_OUT",
    "USAGE",
    "FLUSH_WORD", "RESET_WORD", "MAX_RECORD_SAMPLES",
]

USAGE = "usage: reelhost_stream render-stream <bundle> [--engine <dir|.engine>] [--threads N]"

FLUSH_WORD = _native.FLUSH_WORD
RESET_WORD = _native.RESET_WORD
MAX_RECORD_SAMPLES = _native.MAX_RECORD_SAMPLES

# Seconds between two rate lines while serving.
_RTF_EVERY = 5.0

# The byte layers of the standard streams, bound once: later replacements of
# sys.stdin / sys.stdout do not reach the protocol. When the host runs as a program, its
# standard output has been set apart for the protocol (`entry.start`) and is used here.
_IN = getattr(sys.stdin, "buffer", sys.stdin)
_OUT = _entry.protocol_out() or getattr(sys.stdout, "buffer", sys.stdout)

# Standard input and output take no line-ending translation on any platform.
try:
    import msvcrt
except ImportError:
    pass
else:
    msvcrt.setmode(_IN.fileno(), os.O_BINARY)
    msvcrt.setmode(_OUT.fileno(), os.O_BINARY)


def read_exact(n):
    """Read exactly ``n`` bytes of standard input; None when the input ends first."""
    return _native.read_exact(_IN.fileno(), n)


def write_frame(idx, rgb):
    """Write one frame record: the index as signed 32-bit little-endian, then the frame's bytes."""
    _OUT.flush()
    _native.write_frames(_OUT.fileno(), [(idx, rgb)])


def emit(frames):
    """Write a batch of (index, frame) records; the batch reaches the peer as one unit."""
    _OUT.flush()
    _native.write_frames(_OUT.fileno(), frames)


def _rtf_line(renderer):
    """The rate line's message, or None while no chunk has been rendered since the last reset."""
    rtf = renderer.rtf()
    if rtf is None:
        return None
    n = renderer._c_n
    wall = renderer._c_wall
    # A chunk that took no measurable time must not stop the host.
    rate = STEADY_PX / (wall / max(n, 1)) if wall > 0 else float("inf")
    return f"rtf={rtf:.3f} chunks={n} fps={rate:.1f}"


def _serve(renderer, chain, nm):
    """Announce the stream, then serve the frame protocol; returns the exit status."""
    cc = getattr(renderer, "cc", None)
    if cc is None:
        color = None
    else:
        from . import colour

        color = colour.color_descriptor(cc)
    ann = {"fps": FPS, "width": FW, "height": FH, "sample_rate": SR, "color": color}
    line = "READY " + json.dumps(ann, separators=(",", ":")) + "\n"
    _OUT.write(line.encode("utf-8"))
    _OUT.flush()
    _elog(f"ready {FW}x{FH} @{FPS}fps  model={nm}")

    def on_rtf():
        msg = _rtf_line(renderer)
        if msg is None:
            return False
        _elog(msg)
        return True

    status, word = _native.serve_loop(renderer, _IN.fileno(), _OUT.fileno(), float(_RTF_EVERY), on_rtf)
    if status == 1:
        _elog(f"bad step size {word} — protocol desync")
        return 1
    _elog("stdin closed — exiting")
    return 0


def _run(bundle, engine, threads):
    """Start-up: bundle, colour correction, model chain and renderer; then serve."""
    from . import bundle as _bundle
    from . import chain as _chain
    from . import colour as _colour
    from . import cpu as _cpu
    from . import render as _render

    _elog("warming up identity=" + bundle + " threads=" + str(threads) + " ...")
    tfl_paths, nm, canon = _bundle.load_bundle(bundle, engine)
    cc, color_report = _colour.load_color_correct(bundle)
    _elog(color_report)
    if len(tfl_paths) > 1:
        capped = _cpu.default_threads(len(tfl_paths), threads)
        if capped != threads:
            _elog(f"2-interpreter split: threads {threads} -> {capped} (<= cores/2)")
            threads = capped
    chain = _chain.LitertChain(tfl_paths, canon, threads)
    renderer = _render.Renderer(chain, cc)
    return _serve(renderer, chain, nm)


def _utf8_stderr():
    """Diagnostics carry non-ASCII punctuation: write them as UTF-8 whatever the locale."""
    err = sys.stderr
    if err is not None and hasattr(err, "reconfigure") and (err.encoding or "").lower() not in ("utf-8", "utf8"):
        err.reconfigure(encoding="utf-8", errors="backslashreplace")


def _peer_gone(exc):
    """A pipe to the peer broke (it went away): report the error in the interpreter's one-line
    form instead of a stack trace, and end with status 1 as for any other uncaught error."""
    # Point the output at the null device so that nothing still buffered for it (the
    # interpreter flushes standard output at exit) fails a second time.
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, _OUT.fileno())
        finally:
            os.close(null)
    except (OSError, ValueError):
        pass
    import traceback

    try:
        sys.stderr.write("".join(traceback.format_exception_only(exc)))
        sys.stderr.flush()
    except (OSError, ValueError):
        pass  # standard error may have gone with the peer
    return 1


def main(argv):
    """Command line of ``reelhost_stream``; ``argv`` is the whole vector, program name first.

    Returns the exit status: 2 on a usage error, 1 when the peer closed a pipe of ours,
    else what serving returns.
    """
    from . import cpu as _cpu

    _utf8_stderr()
    bundle = ""
    engine = None
    threads = 0
    n = len(argv)
    i = 1
    while i < n:
        a = argv[i]
        if a == "render-stream":
            i += 1
        elif a == "--engine" and i + 1 < n:
            engine = argv[i + 1]
            i += 2
        elif a == "--threads" and i + 1 < n:
            threads = int(argv[i + 1], 10)
            i += 2
        else:
            if a and not a.startswith("-") and not bundle:
                bundle = a
            i += 1
    if not bundle:
        _elog(USAGE)
        return 2
    threads = _cpu.default_threads(1, threads)
    try:
        return _run(bundle, engine, threads)
    except BrokenPipeError as e:
        return _peer_gone(e)
