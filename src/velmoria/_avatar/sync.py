"""Picture-after-voice sync: reading how much voice a sink still holds for playout."""

from __future__ import annotations

__all__ = ["_queued_reader"]

# The attributes that lead from the LiveKit plugin's AvatarSession (after its start()) through its
# AvatarRunner and AVSynchronizer to the room's rtc.AudioSource, which knows its queued voice.
_WALK = ("_avatar_runner", "av_sync", "_audio_source")


def _queued_reader(sink):
    """A function of no arguments giving the seconds of voice that `sink` holds and has not played.

    `sink` is a function returning those seconds, or an object from which the attributes
    `_avatar_runner`, `av_sync`, `_audio_source` (each taken when present and not None) lead to an
    object with `queued_duration`, read anew at every call.
    """
    if callable(sink) and not hasattr(sink, "queued_duration"):
        return sink
    obj = sink
    for name in _WALK:
        try:
            nxt = getattr(obj, name)
        except AttributeError:
            continue
        if nxt is not None:
            obj = nxt
    if hasattr(obj, "queued_duration"):
        src = obj

        def reader():
            return src.queued_duration

        return reader
    raise TypeError(
        "sync_to() needs the LiveKit plugin's AvatarSession (after start()), an AvatarRunner, its "
        "AVSynchronizer, an rtc.AudioSource or a function returning the seconds of audio queued; "
        "got " + type(sink).__name__
    )
