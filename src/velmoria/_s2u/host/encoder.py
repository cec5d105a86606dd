"""Audio block encoder: speech windows to per-frame features.

For a block of B frames the encoder cuts the 2-second window that ends R frames after the
block, normalises it, runs the pack's trunk graph over it once, resamples the trunk's time
axis onto the block's frames, runs the head graph over those rows and averages the head's
output in three groups of rows: 16-bit features (B, 3, D) for the motion generators.
"""

import os

import numpy as np

from .consts import GROUPS, HOP, SP8, SWIN, TW
from .pack import _graph_session
from .seeds import f16rt, zscore_native

__all__ = ["Enc", "EncPair", "_MAX_SPAN"]

# Frames a window holds: a block and its right context must fit in it.
_MAX_SPAN = SWIN // HOP
# Audio samples per trunk step, and the width of a trunk row.
_STEP = 80.0
_ROW = 640


class Enc:
    """The encoder over the sessions of `pk`: a `Pack`, or an `EncPair` for sessions of its own.

    It reads `pk.s_trunk`, `pk.s_head`, `pk.trunk_in` and `pk.trunk_out`, and keeps no state
    between calls: blocks may be asked in any order and may overlap.
    """

    def __init__(self, pk):
        self.pk = pk

    def block(self, aud, b0, B, R):
        """Features of frames b0 .. b0 + B - 1: float16 (B, 3, D).

        `aud.window(start, end)` must return the end - start stream samples from `start` (which
        is negative near the start of the stream). The window ends R frames after the block,
        and the block with its right context must fit in it: b0 >= 0, B >= 1, R >= 0 and
        B + R <= 50, else a `ValueError` (a frame before the window would get a negative
        position, and the index would wrap round to the window's far end).
        """
        if b0 < 0 or B < 1 or R < 0 or B + R > _MAX_SPAN:
            raise ValueError(
                f"encoder block needs b0 >= 0, B >= 1, R >= 0 and B + R <= {_MAX_SPAN}, "
                f"got b0={b0}, B={B}, R={R}"
            )
        pk = self.pk
        win_end = int(b0 + B + R) * HOP
        win_start = win_end - SWIN
        wav = zscore_native(aud.window(win_start, win_end))
        tr = np.asarray(pk.s_trunk.run([pk.trunk_out], {pk.trunk_in: wav[None]})[0][0], dtype=np.float32)
        LT = tr.shape[1]
        # Clip start and position of every frame, in float64 as one scalar formula per frame.
        gi = b0 + np.arange(B, dtype=np.int64)
        half = TW // 2
        f0 = np.where(gi < TW, 0, (gi // half - 1) * half)
        p = (f0 * HOP - win_start) / _STEP + (gi - f0) * SP8
        i0 = np.floor(p).astype(np.int64)
        al = (p - i0)[:, None]
        i1 = np.minimum(i0 + 1, LT - 1)
        v = (1.0 - al) * tr[:, i0].T.astype(np.float64) + al * tr[:, i1].T.astype(np.float64)
        x = np.zeros((B, _ROW), np.float32)
        x[:] = f16rt(v.astype(np.float32))
        emb = f16rt(pk.s_head.run(["emb"], {"x": x})[0])
        return np.stack([emb[:, a:b].mean(axis=1, dtype=np.float32) for a, b in GROUPS], axis=1).astype(
            np.float16
        )


class EncPair:
    """A second, independent pair of encoder sessions over the graph files of pack `pk`, with
    `threads` intra-op threads; `Enc(EncPair(pk))` encodes like `Enc(pk)`."""

    def __init__(self, pk, threads=1):
        graphs = pk.j["graphs"]
        self.s_trunk = _graph_session("enc_trunk", os.path.join(pk.root, graphs["enc_trunk"]), threads)
        self.s_head = _graph_session("enc_head", os.path.join(pk.root, graphs["enc_head"]), threads)
        self.trunk_in = pk.trunk_in
        self.trunk_out = pk.trunk_out
