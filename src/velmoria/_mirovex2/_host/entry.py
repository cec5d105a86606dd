"""Start of the host as a program (``reelhost_stream``, or ``python -m velmoria._mirovex2._reelhost``).

`start()` runs before the host's modules are loaded:

- Standard output carries the frame protocol and nothing else. The peer's pipe is moved to a
  private descriptor that only the frame writer uses, and descriptor 1 is pointed at standard
  error, so whatever else writes there (a print while a module loads, a native library's
  message) lands among the diagnostics instead of corrupting the protocol.
- SIGINT (Ctrl-C) and SIGTERM end the host at once with one diagnostic line and the status
  128 + the signal's number (130, 143), after deleting the staged model copies; no stack trace,
  whatever the host was doing (loading LiteRT included). The two signals are blocked in every
  thread and taken by one thread of their own, which waits for them: a signal that would land
  on one of the many worker threads (BLAS, LiteRT, the RGB pool), or on the main thread while it
  waits in native code, is never lost.

This module loads nothing but a few of the interpreter's own modules, so that it can run first.
"""

import os
import sys

__all__ = ["start", "protocol_out", "console_main", "STOP_SIGNALS"]

STOP_SIGNALS = ("SIGINT", "SIGTERM")

_TAG = "[reelhost-stream]"
_HOST_MODULES = ("velmoria._mirovex2._host.serve", "velmoria._mirovex2._reelhost")

# The byte stream of the peer's standard output once `start()` has set it apart, else None.
_PROTOCOL = None
_STARTED = False


def protocol_out():
    """The protocol's output stream when the host runs as a program, else None."""
    return _PROTOCOL


def start():
    """Set standard output apart for the protocol and take over the stop signals (once)."""
    global _STARTED
    if _STARTED:
        return
    _STARTED = True
    _reserve_stdout()
    _take_stop_signals()


def console_main():
    """Entry point of the ``reelhost_stream`` program."""
    start()
    from velmoria._mirovex2 import _reelhost

    _reelhost.console_main()


# ------------------------------------------------------------------------------ helpers


def _reserve_stdout():
    global _PROTOCOL
    try:
        proto = os.dup(1)  # the peer's pipe; not inherited by child processes
    except OSError:
        return  # no standard output at all: nothing to keep apart
    try:
        os.dup2(2, 1)
    except OSError:  # no standard error either: stray output goes nowhere
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, 1)
        finally:
            os.close(null)
    _PROTOCOL = open(proto, "wb")  # noqa: SIM115 - lives as long as the process
    # The frame writer binds its stream when it loads; one loaded already is pointed here.
    for name in _HOST_MODULES:
        mod = sys.modules.get(name)
        if mod is not None and hasattr(mod, "_OUT"):
            mod._OUT = _PROTOCOL


def _take_stop_signals():
    import signal

    sigs = {getattr(signal, n) for n in STOP_SIGNALS if hasattr(signal, n)}
    # An ignored Ctrl-C stays ignored: it is neither handled nor waited for (a blocked signal
    # stays pending even when ignored, so waiting for it would take it).
    sigs = {s for s in sigs if signal.getsignal(s) is not signal.SIG_IGN}
    for signum in sigs:
        # Where a signal still reaches a thread that does not block it (no per-thread masks
        # on this system, or threads made before `start`), the interpreter runs this on the
        # main thread.
        signal.signal(signum, lambda signum, frame: _stop(signum))
    if sigs and hasattr(signal, "pthread_sigmask") and hasattr(signal, "sigwait"):
        # Blocked here, before the host makes any thread, so every thread made later (they
        # inherit the mask) leaves them to the waiting thread.
        import _thread

        signal.pthread_sigmask(signal.SIG_BLOCK, sigs)
        _thread.start_new_thread(_wait_for_stop, (sigs,))


def _wait_for_stop(sigs):
    import signal

    _stop(signal.sigwait(sigs))


def _stop(signum):
    """Delete the staged model copies, say why the host stops, and end the process now.

    The process ends here, so the stop cannot surface as an error of whatever the host was
    doing (an import, a model load, a write to the peer).
    """
    bundle = sys.modules.get("velmoria._mirovex2._host.bundle")
    if bundle is not None:
        try:
            # A copy being made is listed before the lock is let go. (Run on the main thread,
            # this may have interrupted the lock's holder itself: then it goes on without.)
            locked = bundle._STAGE_LOCK.acquire(timeout=2.0)
            try:
                bundle._drop_staged()
            finally:
                if locked:
                    bundle._STAGE_LOCK.release()
        except BaseException:  # noqa: BLE001 - the process ends in any case
            pass
    try:
        import signal

        name = signal.Signals(signum).name
    except (ImportError, ValueError):
        name = f"signal {signum}"
    line = f"{_TAG} stopped by {name} \u2014 exiting\n".encode("utf-8")
    try:
        while line:
            line = line[os.write(2, line):]
    except OSError:
        pass
    os._exit(128 + signum)
