"""Rendering parts of the s2u engine (engine id "solvane2-unified").

A library of functions and classes without a loop, a thread or state of its own beyond
its constants: the package's s2u engine builds the parts over a loaded pack and identity
and drives them block by block. Loading it imports NumPy and the standard library only;
ONNX Runtime, OpenCV and `velmoria._s2u.posefold` are imported by the calls that need
them, so the rest works where they are missing.

Contents, by submodule (every name, underscore names included, is offered here):

- `consts`: `HOP`, `C`, `SWIN`, `TW`, `SP8`, `GROUPS`, `TBINS`, `RAD2DEG`, `BURN`, `ROT`,
  `LEGACY_TRUNK_CROP_R`, `ROWS_L`, `ROWS_R`.
- `seeds`: seeds from text keys (`_md5`, `item_seed`, `seed_of`) and the encoder's number
  helpers (`f16rt`, `zscore_native`).
- `archive`: NPZ archives read by their headers first (`_Npz`), and the mapping of an
  archive's arrays read when first asked for (`_Arrays`).
- `pack`: the inference-session factory `ort_session`, the trunk crop test `trunk_exact`,
  the model pack `Pack` and the avatar identity `Identity`.
- `encoder`: the audio block encoder `Enc` and its separate session pair `EncPair`.
- `noise`: the noise sources `NumpyNoise`, `RecNoise` and the autoregressive `AR2Noise`.
- `motion`: the detail-motion sampler `DetS` and the head-motion token model `HeadL`.
- `retrieval`: the bank retrieval `Retr`, and `_hold_nearest`, the nearest choice with
  hysteresis that it shares with the eye generators' level choice.
- `splines`: the B-spline basis `_Np` and weights `bweights`.
- `eyeparams`: the eye-model parameters `E3Params`.
- `eyes`: the eye-key map `EyeMap`, the eye-openness generators `E3COpen` and `E3XBOpen`,
  the level calibration `XCal`, and `tau_feat`, `path_delta`.
- `compose`: keypoint composition `compose` and `rotvec_to_rotmat`.
- `warp`: the warp planes `cone`.
- `composite`: region compositing `_composite`.
- `render`: the frame renderer `Renderer`.
- `pose`: pose tracking `pose_track`.
"""

from .consts import *  # noqa: F401,F403
from .seeds import *  # noqa: F401,F403
from .archive import *  # noqa: F401,F403
from .pack import *  # noqa: F401,F403
from .encoder import *  # noqa: F401,F403
from .noise import *  # noqa: F401,F403
from .motion import *  # noqa: F401,F403
from .retrieval import *  # noqa: F401,F403
from .splines import *  # noqa: F401,F403
from .eyeparams import *  # noqa: F401,F403
from .eyes import *  # noqa: F401,F403
from .compose import *  # noqa: F401,F403
from .warp import *  # noqa: F401,F403
from .composite import *  # noqa: F401,F403
from .render import *  # noqa: F401,F403
from .pose import *  # noqa: F401,F403
