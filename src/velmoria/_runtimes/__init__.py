"""Runtimes of the live session for the avatars that the solvane-1 fixture runtime does not run.

`velmoria._core` turns a fixture into a runtime; `velmoria._loader` picks the fixture by engine id:

- `solvane2`: solvane-2 avatars ("solvane2-light", "solvane2-golden") on the package's session
  runtime, in this process;
- `mirovex2`: mirovex-2 bundles, rendered by the renderer host process, which the runtime drives
  through its frame protocol;
- `frames`: what every runtime shares: pictures composed to the output size, BGR order, and the
  test that tells a compose buffer's next utterance from its continuation.
"""
