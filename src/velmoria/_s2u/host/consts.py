"""Constants of the s2u rendering parts.

Every value here is fixed: integers are plain integers, tuples are tuples of integers.
"""

import math

__all__ = [
    "HOP",
    "C",
    "SWIN",
    "TW",
    "SP8",
    "GROUPS",
    "TBINS",
    "RAD2DEG",
    "BURN",
    "ROT",
    "LEGACY_TRUNK_CROP_R",
    "ROWS_L",
    "ROWS_R",
]

# Audio samples per video frame: 16 kHz speech at 25 frames per second.
HOP = 640
# Frames per motion step of the detail sampler and the head-motion model.
C = 4
# Samples of audio the encoder reads for one block (2 s).
SWIN = 32000
# Frame span of the encoder's position schedule; clips start at multiples of TW // 2.
TW = 200
# Encoder trunk steps between two consecutive frames: over the 199 steps of a 200-frame
# clip the position advances 1598 trunk steps (true division gives the nearest double).
SP8 = 1598 / 199
# Row ranges of the encoder head output that are averaged into the three feature rows.
GROUPS = ((0, 4), (4, 8), (8, 12))
# Bin edges of the blink model's elapsed-time feature: bin k = (edges <= t) - 1.
TBINS = (0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000)
# Degrees per radian.
RAD2DEG = 180 / math.pi
# Warm-up draws per channel of the second-order autoregressive noise.
BURN = 200
# Columns of the 69-wide motion row that hold the head rotation vector.
ROT = (63, 64, 65)
# Trunk crop right context assumed when a pack's host.json states none.
LEGACY_TRUNK_CROP_R = 5
# Keypoint rows of the left and the right eye.
ROWS_L = (11, 13)
ROWS_R = (15, 16)
