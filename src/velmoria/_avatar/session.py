"""The live session API (being written)."""

from __future__ import annotations

from velmoria import _avatar as _av
from velmoria._avatar.clock import _Clock
from velmoria._avatar.production import _Production
from velmoria._loader import NativeFixtureLoaderMixin


class AsyncAvatar(_Production, _Clock, NativeFixtureLoaderMixin):
    pass
