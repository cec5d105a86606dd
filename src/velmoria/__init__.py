"""velmoria: renders a talking avatar from speech."""

__version__ = "0.1.0"
