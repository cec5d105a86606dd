"""User-facing errors of the offline API.

Every error carries a short message meant for the person using the package and, separately, an
optional technical detail (a text or the error object behind it) that helps a developer find the
cause without cluttering the message.
"""

from __future__ import annotations

__all__ = ["AvatarError", "InvalidAvatar", "NotSupported", "Failed", "_Outdated", "refuse"]

# What a render hears when its avatar was closed under it, and when it cannot go on because of
# another render of the same avatar: an engine renders one clip at a time.
_AVATAR_CLOSED = "this avatar is closed"
_ONE_AT_A_TIME = ("an avatar renders one clip at a time; open the avatar again to render "
                  "in parallel")
_REPLACED = f"a newer render on this avatar replaced this one \u2014 {_ONE_AT_A_TIME}"


class AvatarError(Exception):
    """Common base of the user-facing error kinds."""

    def __init__(self, message: str = "", detail=None):
        super().__init__(message)
        self.message = message
        self.detail = detail

    def __str__(self) -> str:
        return str(self.message)


class InvalidAvatar(AvatarError):
    """The avatar is missing or cannot be used."""


class NotSupported(AvatarError):
    """The avatar cannot run on this machine."""


class Failed(AvatarError):
    """Something else went wrong while opening or rendering."""


class _Outdated(InvalidAvatar):
    """The avatar needs a newer engine than the one installed; `code` tells which update."""

    def __init__(self, message: str = "", code=None, detail=None):
        super().__init__(message, detail)
        self.code = code


def refuse(kind, message, detail=None) -> AvatarError:
    """Build (not raise) the error of class `kind` from a user message and a technical detail.

    `detail` may be none, a text or an error object; it is kept as given on the error's `detail`
    attribute. Nothing is logged: the offline API's only log line is its render statistics.
    """
    if not (isinstance(kind, type) and issubclass(kind, AvatarError)):
        raise TypeError(f"refuse() needs an AvatarError kind, not {kind!r}")
    return kind(message if isinstance(message, str) else str(message), detail=detail)
