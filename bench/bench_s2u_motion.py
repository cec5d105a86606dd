"""Per-frame cost of the s2u audio encoder and of motion generation, generated pack.

Prints, per video frame (25 per second), the wall time of
- the encoder: one `Enc.block` per step of 4 frames (window, normalisation, trunk, position
  resampling, head, group means), and
- motion: `DetS.step` + `HeadL.step` per step, with the eye model's `AR2Noise.rows` and the
  bank `Retr` over the step's rows,
each split into the time inside ONNX Runtime session runs and the module's own time (all the
rest). Sessions run on one intra-op thread unless --threads says otherwise.

    .venv/bin/python bench/bench_s2u_motion.py [--steps N] [--threads T] [--block B] [--profile]
"""

import argparse
import cProfile
import os
import pstats
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tools import s2u_gen  # noqa: E402
from tools.signals import Windowed, speech_like  # noqa: E402
from tools.timing import Timed  # noqa: E402
from velmoria._s2u.host import (  # noqa: E402
    AR2Noise,
    C,
    HOP,
    DetS,
    Enc,
    HeadL,
    Identity,
    NumpyNoise,
    Pack,
    Retr,
)


def _split(name, wall, ort, frames):
    own = wall - ort
    print(f"{name:<8} per frame: wall {1e3 * wall / frames:7.4f} ms   "
          f"ORT {1e3 * ort / frames:7.4f} ms   own {1e3 * own / frames:7.4f} ms")
    return own / frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=400, help="timed steps of 4 frames")
    ap.add_argument("--threads", type=int, default=1, help="ORT intra-op threads")
    ap.add_argument("--block", type=int, default=C, help="frames per encoder block")
    ap.add_argument("--profile", action="store_true", help="print the top of a profile")
    args = ap.parse_args()
    if args.block < C or args.block % C or args.block > 50 - 5:
        ap.error(f"--block must be a multiple of {C} from {C} to 44")

    with tempfile.TemporaryDirectory() as d:
        pk = Pack(s2u_gen.make_pack(os.path.join(d, "pack")), threads=args.threads)
        idn = Identity(s2u_gen.make_identity(os.path.join(d, "identity.npz")), None)
    enc_ort, mot_ort = [0.0], [0.0]
    pk.s_trunk = Timed(pk.s_trunk, enc_ort)
    pk.s_head = Timed(pk.s_head, enc_ort)
    for name in ("s_det", "s_dflow", "s_hctx", "s_hdraw"):
        if getattr(pk, name) is not None:
            setattr(pk, name, Timed(getattr(pk, name), mot_ort))

    warm = 16
    steps = args.steps + warm
    B = args.block
    aud = Windowed(speech_like((steps * C + 60) * HOP, seed=1))
    enc = Enc(pk)

    # Encoder: blocks of B frames in stream order.
    nblk = -(-steps * C // B)
    feats = []
    t_enc = 0.0
    for i in range(nblk):
        if i == warm * C // B:
            t_enc, enc_ort[0] = 0.0, 0.0
        t0 = time.perf_counter()
        f = enc.block(aud, i * B, B, pk.R)
        t_enc += time.perf_counter() - t0
        feats.extend(np.split(f, B // C))
    enc_frames = (nblk - warm * C // B) * B

    ds = DetS(pk, idn.idv)
    hl = HeadL(pk, np.concatenate([idn.idv, idn.pose]), NumpyNoise(7))
    ar2 = AR2Noise(pk.e3.res, 7)
    rt = Retr(idn)
    rkey = pk.RKEY

    def motion(k):
        rows, h = ds.step(feats[k])
        hl.step(feats[k], h)
        ar2.rows(C * k, C * k + C)
        rt(rows[:, rkey])

    for k in range(warm):
        motion(k)
    mot_ort[0] = 0.0
    t0 = time.perf_counter()
    for k in range(warm, steps):
        motion(k)
    t_mot = time.perf_counter() - t0
    frames = args.steps * C

    print(f"generated pack, ORT intra-op threads {args.threads}, {frames} frames timed "
          f"(encoder blocks of {B} frames)")
    own_e = _split("encoder", t_enc, enc_ort[0], enc_frames)
    own_m = _split("motion", t_mot, mot_ort[0], frames)
    print(f"own work per frame, encoder + motion: {1e3 * (own_e + own_m):.4f} ms (goal < 0.5 ms)")

    if args.profile:
        prof = cProfile.Profile()
        prof.enable()
        for i in range(64):
            enc.block(aud, i * C, C, pk.R)
        ds2 = DetS(pk, idn.idv)
        hl2 = HeadL(pk, np.concatenate([idn.idv, idn.pose]), NumpyNoise(7))
        for k in range(min(steps, 200)):
            rows, h = ds2.step(feats[k])
            hl2.step(feats[k], h)
            ar2.rows(C * (steps + k), C * (steps + k) + C)
            rt(rows[:, rkey])
        prof.disable()
        pstats.Stats(prof).sort_stats("tottime").print_stats(20)


if __name__ == "__main__":
    main()
