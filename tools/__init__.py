"""Generators of the tiny real model files and avatars that the demo, the benchmarks and the
tests use (no trained weights exist in this repository).

- `litert_gen`: LiteRT model files with the five signatures of the mirovex-2 chain.
- `bundles`: mirovex-2 avatar bundles (directory, IMX or zip) from those models.
- `avatars`: solvane-1 fixtures and solvane-2 avatars.
- `s2u_gen`: s2u model packs (eight small ONNX graphs), identities and whole s2u avatars (IMX
  files or directories) whose drawn face talks and blinks.
- `s2u_e3fit`: the eye and blink model ("e3fit.json") of those packs.
- `signals`: a test signal that sounds like speech.
- `s2u_numpy`: the s2u renderer's per-pixel steps in plain NumPy and OpenCV, the yardstick of its kernels.
- `timing`: timing helpers of the benchmarks.
"""
