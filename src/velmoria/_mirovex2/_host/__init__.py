"""Internals of the mirovex-2 renderer host; the public face is ``velmoria._mirovex2._reelhost``."""
