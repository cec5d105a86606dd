"""Resources that an avatar borrows from the installation.

`BorrowUnavailable` tells that such a resource cannot be had.  Its `kind` says why: "install" means
the installation lacks what the avatar needs (the avatar cannot run on this machine); any other
kind means the avatar itself is unusable.
"""

__all__ = ["BorrowUnavailable", "Borrow"]


class BorrowUnavailable(Exception):
    def __init__(self, message: str = "", detail=None, kind: str = ""):
        super().__init__(message)
        self.detail = detail
        self.kind = kind


class Borrow:
    """Guards a file that a session reads from the installation while it renders.

    `check()` raises `BorrowUnavailable` (kind "install") once the file has gone.
    """

    def __init__(self, path: str, what: str = "a file of the installation"):
        self.path = str(path)
        self.what = what

    def check(self) -> None:
        import os

        if not os.path.isfile(self.path):
            raise BorrowUnavailable(
                f"{self.what} is no longer available", detail=self.path, kind="install"
            )
