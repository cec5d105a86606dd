"""The mirovex-2 engine front-end."""
