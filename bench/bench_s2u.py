"""The s2u frame renderer's own work per frame, against a plain NumPy + OpenCV version.

On one thread (OpenCV and ONNX Runtime) at 512 x 512, with the generated pack and identity:
a block of frames with open and closing eyes is run through the motion and lite models once;
then the renderer's own work on those model outputs is timed (grid resizing, warp
coordinates, the three remaps and their curvature correction, the mouth and both eye
composites, byte conversion), and the same steps written with NumPy array operations and the
same OpenCV calls. Both are checked equal (to the bit) before anything is timed. Also printed:
the OpenCV calls alone (the floor of either version), and `Renderer.run` with its model runs
taken out as a cross-check.

End to end (in a child process bound to two CPUs, as `taskset -c 0,1` would): the generated
s2u demo avatar file (`tools.s2u_gen.make_avatar`) is opened with `velmoria.open()` and a
speech-like clip is rendered to frames, as frames per second against the 25 of real time
(best of --e2e-reps renders; opening excluded). One more render runs with every call into
`velmoria._s2u.host` timed, which splits the wall time into the encoder, motion (detail
sampler and head model), eyes, bank choice, keypoint composition, the renderer's model runs
and own work, and what is left: the engine's own per-block orchestration (audio buffer,
block scheduling, row assembly, frame hand-out) and the render loop of `open()`.

    .venv/bin/python bench/bench_s2u.py [--frames N] [--reps R] [--seconds S] [--e2e-reps K]
                                        [--cpus 0,1] [--block B] [--render N] [--cv2-threads T]
                                        [--no-e2e | --e2e-only]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tools import s2u_gen  # noqa: E402
from velmoria._s2u import _native  # noqa: E402
from velmoria._s2u.host import Identity, Pack, Renderer, compose  # noqa: E402
from velmoria._s2u.host.composite import _regions  # noqa: E402
from tools.s2u_numpy import np_bytes, np_composite_block, np_warp_block  # noqa: E402
from tools.timing import Timed, timed  # noqa: E402

S = 512


# ----------------------------------------------------------------------------- NumPy version


def np_own(rd, grid64, o, gm64, s, l_, r_, eyes):
    wrgb = np_warp_block(rd.planes4, grid64)
    np_composite_block(o, gm64, rd.idn.r, rd.roi_m, rd.roi_e, s, l_, r_, eyes)
    return wrgb, np_bytes(o)


# ----------------------------------------------------------------------------- renderer's own work


def own(rd, grid64, o, gm64, s, l_, r_, eyes):
    wrgb = rd._warp_block(grid64)
    rd._composite_block(o, gm64, s, l_, r_, eyes)
    return wrgb, _native.frames_to_bytes(o)


def cv2_floor(rd, grid64, o, gm64, s, l_, r_, eyes):
    """The OpenCV calls alone: two grid resizes and three remaps per frame, and the region
    remaps (over the regions' rectangles) of the composites."""
    n = len(s)
    r = rd.idn.r
    regions = []
    for b in range(n):
        gm = cv2.resize(gm64[b], (S, S), interpolation=cv2.INTER_LINEAR)
        regions.append(_regions(gm, [(rd.roi_m, *r["b_rgb"].shape[-2:]), (rd.roi_e, *r["e_rgb"].shape[-2:])]))
    xs = np.empty((S, S), np.float32)
    ys = np.empty((S, S), np.float32)
    sm = [np.empty((S, S, 4), np.float32) for _ in range(3)]
    mouth = np.ascontiguousarray(r["b_rgb"][0].transpose(1, 2, 0))
    eye = np.ascontiguousarray(r["e_rgb"][0].transpose(1, 2, 0))
    t0 = time.perf_counter()
    g = np.empty((S, S, 2), np.float32)
    for b in range(n):
        g = cv2.resize(grid64[b], (S, S), dst=g, interpolation=cv2.INTER_LINEAR)
        _native.grid_to_pixels(g, xs, ys)
        for blk, dst in zip(rd.planes4, sm):
            cv2.remap(blk, xs, ys, cv2.INTER_LINEAR, dst=dst, borderMode=cv2.BORDER_REPLICATE)
        g = cv2.resize(gm64[b], (S, S), dst=g, interpolation=cv2.INTER_LINEAR)
        for reg, img, k in ((regions[b][0], mouth, 1), (regions[b][1], eye, 2 if eyes else 0)):
            if reg is None:
                continue
            for _ in range(k):
                X, Y = reg[4], reg[5]
                cv2.remap(np.ascontiguousarray(r["b_mask"][0, 0]), X, Y, cv2.INTER_LINEAR,
                          borderMode=cv2.BORDER_CONSTANT, borderValue=0)
                cv2.remap(img, X, Y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    return time.perf_counter() - t0


# ----------------------------------------------------------------------------- end to end

# Calls into the s2u parts that the engine makes, by stage: (stage, class or None, name).
_STAGES = (
    ("encoder", "Enc", "block"),
    ("motion", "DetS", "step"),
    ("motion", "HeadL", "step"),
    ("eyes", "E3COpen", "add"),
    ("eyes", "E3COpen", "pop"),
    ("eyes", "E3XBOpen", "pop"),
    ("bank", "Retr", "__call__"),
    ("compose", None, "compose"),
    ("renderer", "Renderer", "inputs"),
    ("renderer", "Renderer", "run"),
)


def _timing(host, acc):
    """Wrap the engine's calls into `host` so that each adds its wall time to `acc[stage]`;
    calls nested inside an already timed one are not counted twice. Returns an undo list."""
    depth = [0]
    undo = []

    def wrap(stage, fn):
        def timed_call(*a, **kw):
            depth[0] += 1
            t0 = time.perf_counter()
            try:
                return fn(*a, **kw)
            finally:
                depth[0] -= 1
                if depth[0] == 0:
                    acc[stage] = acc.get(stage, 0.0) + time.perf_counter() - t0
        return timed_call

    for stage, cls, name in _STAGES:
        owner = host if cls is None else getattr(host, cls)
        if cls is not None and name not in vars(owner):
            continue
        fn = getattr(owner, name)
        undo.append((owner, name, fn))
        setattr(owner, name, wrap(stage, fn))
    return undo


def e2e_child(args):
    """The end-to-end figures, in this process (bound to its CPUs by the parent)."""
    import velmoria
    from tools.signals import speech_like
    from velmoria._s2u import engine as s2u_engine
    from velmoria._s2u import host
    from velmoria._threads import S2U, default_threads

    cpus = sorted(os.sched_getaffinity(0))
    if args.block:
        s2u_engine._BLOCK = args.block
    if args.render:
        s2u_engine._RENDER = args.render
    if args.cv2_threads is not None:
        cv2.setNumThreads(args.cv2_threads)
    seconds = args.seconds
    x = speech_like(int(16000 * seconds), seed=3)
    pcm = (x * 32767).astype("<i2").tobytes()
    expected = -(-len(x) // 640)
    with tempfile.TemporaryDirectory() as d:
        os.environ["VELMORIA_CACHE_DIR"] = os.path.join(d, "cache")
        path = s2u_gen.make_avatar(os.path.join(d, "demo-s2u.imx"))
        t0 = time.perf_counter()
        av = velmoria.open(path)
        t_open = time.perf_counter() - t0
        with av:
            eng = av._engine
            print(f"s2u demo avatar end to end through velmoria.open(): CPUs {cpus}, "
                  f"{default_threads(S2U)} model threads, OpenCV threads "
                  f"{cv2.getNumThreads()}, blocks of {s2u_engine._BLOCK} frames rendered "
                  f"{s2u_engine._RENDER} at a time")
            print(f"open (unfold into the cache, load, one silent block): {t_open:.2f} s")
            walls = []
            for _ in range(args.e2e_reps):
                t0 = time.perf_counter()
                n = sum(1 for _ in av.render(pcm))
                walls.append(time.perf_counter() - t0)
                assert n == expected, (n, expected)
            best = min(walls)
            print(f"render of {seconds:g} s of speech: {n} frames in {best:.2f} s "
                  f"(median {statistics.median(walls):.2f} s) = {n / best:.1f} fps, "
                  f"{n / best / 25.0:.2f} x real time (25 fps)")
            acc = {}
            undo = _timing(host, acc)
            try:
                t0 = time.perf_counter()
                n = sum(1 for _ in av.render(pcm))
                wall = time.perf_counter() - t0
            finally:
                for owner, name, fn in reversed(undo):
                    setattr(owner, name, fn)
            del eng
    print(f"per frame, from one render with its s2u calls timed ({1e3 * wall / n:.2f} ms a frame):")
    parts = 0.0
    for stage in ("encoder", "motion", "eyes", "bank", "compose", "renderer"):
        v = acc.get(stage, 0.0)
        parts += v
        print(f"  {stage:<10} {1e3 * v / n:7.3f} ms")
    rest = wall - parts
    print(f"  {'engine':<10} {1e3 * rest / n:7.3f} ms   own orchestration and the render loop "
          f"({100 * rest / wall:.1f} % of the wall time)")


def _e2e(args):
    """Run `e2e_child` in a child process bound to the CPUs of --cpus."""
    cpus = {int(c) for c in args.cpus.split(",")}
    have = os.sched_getaffinity(0)
    if not cpus <= have:
        cpus = set(sorted(have)[: len(cpus)])
    cmd = [sys.executable, os.path.abspath(__file__), "--e2e-child", "--seconds", str(args.seconds),
           "--e2e-reps", str(args.e2e_reps), "--block", str(args.block), "--render", str(args.render)]
    if args.cv2_threads is not None:
        cmd += ["--cv2-threads", str(args.cv2_threads)]
    subprocess.run(cmd, check=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=25, help="frames per block")
    ap.add_argument("--reps", type=int, default=7, help="timed repetitions of each version")
    ap.add_argument("--seconds", type=float, default=20.0, help="speech rendered end to end")
    ap.add_argument("--e2e-reps", type=int, default=3, help="end-to-end renders timed")
    ap.add_argument("--cpus", default="0,1", help="CPUs of the end-to-end render")
    ap.add_argument("--block", type=int, default=0, help="engine block frames (0: its own)")
    ap.add_argument("--render", type=int, default=0, help="frames per renderer run (0: the engine's)")
    ap.add_argument("--cv2-threads", type=int, default=None, help="OpenCV threads end to end")
    ap.add_argument("--no-e2e", action="store_true", help="skip the end-to-end render")
    ap.add_argument("--e2e-only", action="store_true", help="only the end-to-end render")
    ap.add_argument("--e2e-child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.e2e_child:
        return e2e_child(args)
    if not args.e2e_only:
        renderer_own(args)
    if not args.no_e2e:
        if not args.e2e_only:
            print()
        _e2e(args)


def renderer_own(args):
    cv2.setNumThreads(1)
    n = args.frames

    with tempfile.TemporaryDirectory() as d:
        pk = Pack(s2u_gen.make_pack(os.path.join(d, "pack")))
        idn = Identity(s2u_gen.make_identity(os.path.join(d, "identity.npz")), None)
        rd = Renderer(pk, idn, threads=1)

    rng = np.random.default_rng(0)
    rows = np.zeros((n, 69), np.float32)
    rows[:, 63:66] = rng.standard_normal((n, 3)) * 0.05
    rows[:, pk.DRIVEN] = rng.standard_normal((n, len(pk.DRIVEN))) * 0.03
    xd = compose(pk, idn.src, rows)
    sel = np.arange(n) % s2u_gen.N_BASE
    sL = np.where(np.arange(n) % 10 < 3, np.arange(n) % s2u_gen.N_LEVELS, 0)
    sR = np.where(np.arange(n) % 10 < 3, (np.arange(n) + 1) % s2u_gen.N_LEVELS, 0)
    feeds = rd.inputs(xd, sel, sL, sR)
    r = idn.r
    grid64, occ, z, y0, gm64 = rd.s_mot.run(
        None, {**rd.fixed, "x_d": feeds["x_d"], "bf32": r["b_f32"][sel], "xk": feeds["xk"]}
    )
    wrgb0 = rd._warp_block(grid64)
    o0 = rd.s_lite.run(None, {"wrgb": wrgb0, "grid64": grid64, "occ": occ, "y0": y0, "z": z, "f128": rd.f128})[0]
    s, l_, r_, eyes = feeds["sel"], feeds["sL"], feeds["sR"], feeds["eyes"]

    # Equal first: warped images and final bytes, to the bit.
    w_a, b_a = own(rd, grid64, o0.copy(), gm64, s, l_, r_, eyes)
    w_b, b_b = np_own(rd, grid64, o0.copy(), gm64, s, l_, r_, eyes)
    assert np.array_equal(w_a.view(np.uint32), w_b.view(np.uint32)), "warped images differ"
    assert np.array_equal(b_a, b_b), "frames differ"
    assert np.array_equal(rd.run(feeds), b_a), "run differs from its stages"

    prep = lambda: (rd, grid64, o0.copy(), gm64, s, l_, r_, eyes)  # noqa: E731
    own_best, own_med = timed(own, prep, args.reps)
    np_best, np_med = timed(np_own, prep, max(3, args.reps // 2))
    floor = min(cv2_floor(*prep()) for _ in range(args.reps))

    def stage(fn):
        return timed(fn, lambda: (o0.copy(),), args.reps)[0]

    warp_s = stage(lambda o: rd._warp_block(grid64))
    comp_s = stage(lambda o: rd._composite_block(o, gm64, s, l_, r_, eyes))
    bytes_s = stage(lambda o: _native.frames_to_bytes(o))

    ort = [0.0]
    rd_t = Renderer.__new__(Renderer)
    rd_t.__dict__.update(rd.__dict__)
    rd_t.s_mot, rd_t.s_lite = Timed(rd.s_mot, ort), Timed(rd.s_lite, ort)
    runs = []
    for _ in range(args.reps):
        ort[0] = 0.0
        t0 = time.perf_counter()
        rd_t.run(feeds)
        runs.append((time.perf_counter() - t0 - ort[0], ort[0]))
    run_own, run_ort = min(runs)

    ms = lambda sec: 1e3 * sec / n  # noqa: E731
    print(f"s2u renderer, {n} frames per block at 512 x 512, one thread (eye composites on)")
    print("checked equal: warped images (bits) and frames, NumPy version against the renderer's")
    print(f"renderer own work per frame:     {ms(own_best):6.3f} ms (median {ms(own_med):.3f})")
    print(f"  warp (resize, 3 remaps, corr.): {ms(warp_s):6.3f} ms")
    print(f"  composites (resize, 3 regions): {ms(comp_s):6.3f} ms")
    print(f"  byte conversion:                {ms(bytes_s):6.3f} ms")
    print(f"NumPy + cv2 version per frame:   {ms(np_best):6.3f} ms (median {ms(np_med):.3f})")
    print(f"speed-up over NumPy:             {np_best / own_best:6.2f} x   (goal: at least 3 x)")
    print(f"OpenCV calls alone per frame:    {ms(floor):6.3f} ms   (part of both versions)")
    print(f"own work goal under 3 ms:        {'met' if ms(own_best) < 3.0 else 'not met'}")
    print(f"Renderer.run minus ORT per frame: {ms(run_own):6.3f} ms (ORT {ms(run_ort):.3f} ms)")


if __name__ == "__main__":
    main()
