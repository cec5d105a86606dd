#!/usr/bin/env python3
"""Live session figures on the demo mirovex-2 avatar and a solvane-1 fixture.

Pushes speech spoken by espeak-ng in 20 ms chunks at real-time pace into `AsyncAvatar` sessions,
streaming (no output size) and composing at 1280 x 720, with a consumer that takes every frame at
once, and prints per session:

- first push to first speech frame;
- speech frames per second against the engine's rate, and the slots missed after the start (a gap
  between two frames longer than 1.5 frame periods);
- slot jitter: how far each gap between two frames lies from one frame period (p99);
- barge-in: from `interrupt()` to the last frame of the interrupted utterance (and to the first
  frame after it);
- event-loop stalls: the longest callback the loop ran, and the longest lateness of a 1 ms
  heartbeat;
- memory over minutes of utterances with pauses: resident size of this process and of the
  renderer host process, at the start, per minute at its peak, and at the end;

and the time to compose one picture onto a 1280 x 720 canvas (BGR) for each picture size.

Run it pinned to two cores: ``taskset -c 0,1 .venv/bin/python bench/bench_live.py``.
Options: ``--speech-s`` (30), ``--memory-s`` (180), ``--only m2|s1``, ``--threads N`` (the sessions'
``num_threads``: the mirovex-2 host's and the solvane-1 runtime's thread count; 0, the default,
lets each choose).
"""

import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

CHUNK_S = 0.02
SR = 16000
TEXT = (
    "Good morning, and thank you for calling. I am the assistant of this little shop, and I am "
    "happy to help you today. We open at nine in the morning and close at six in the evening, "
    "every day but Sunday. If you would like to order something, tell me what you need, and I "
    "will look it up for you. Our most popular items this week are the blue ceramic mugs, the "
    "linen kitchen towels and the small herb garden kit for your window. Delivery takes two to "
    "three days, and it is free for orders above thirty euros. Is there anything else I can do "
    "for you? I can also tell you about our return policy, our gift cards, and the workshop we "
    "hold on the first Saturday of every month."
)


# --------------------------------------------------------------------------- inputs


def espeak_speech(tmp, seconds):
    """`seconds` of espeak-ng speech as 16 kHz 16-bit samples (the text repeated as needed)."""
    from velmoria._open import _pcm

    wav = os.path.join(tmp, "speech.wav")
    subprocess.run(["espeak-ng", "-s", "150", "-w", wav, TEXT], check=True)
    once = np.frombuffer(_pcm(wav), "<i2")
    need = int(seconds * SR)
    reps = -(-need // once.size)
    return np.tile(once, reps)[:need].copy()


def rss_kb(pid):
    """(resident, peak resident) of a process in KiB, from /proc."""
    out = [0, 0]
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out[0] = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    out[1] = int(line.split()[1])
    except OSError:
        pass
    return out


# --------------------------------------------------------------------------- measuring


class LoopWatch:
    """The longest callback the event loop runs, and the lateness of a 1 ms heartbeat."""

    def __init__(self):
        self.longest = 0.0
        self.what = ""
        self.late = 0.0
        self.lates = []
        self._orig = None
        self._task = None

    def start(self):
        handle = asyncio.events.Handle
        self._orig = orig = handle._run
        watch = self

        def timed(h):
            t0 = time.perf_counter()
            try:
                return orig(h)
            finally:
                d = time.perf_counter() - t0
                if d > watch.longest:
                    watch.longest = d
                    watch.what = repr(h)[:160]

        handle._run = timed
        self._task = asyncio.ensure_future(self._beat())

    async def _beat(self):
        while True:
            t0 = time.perf_counter()
            await asyncio.sleep(0.001)
            late = time.perf_counter() - t0 - 0.001
            self.lates.append(late)
            self.late = max(self.late, late)

    def reset(self):
        self.longest, self.what, self.late = 0.0, "", 0.0
        self.lates = []

    def stop(self):
        asyncio.events.Handle._run = self._orig
        self._task.cancel()


class Frames:
    """Every frame `run()` yields, with its arrival time, while `keep` is true (the memory phase
    turns it off, so that a long run does not grow this record)."""

    def __init__(self):
        self.items = []  # (t, message id, picture?, end of speech, resting)
        self.keep = True
        self.new = asyncio.Event()

    async def consume(self, av):
        async for fr in av.run():
            if self.keep:
                self.items.append((time.monotonic(), fr.source_message_id, fr.bgr_image is not None,
                                   bool(fr.end_of_speech), bool(getattr(fr, "_vl_resting", False))))
            self.new.set()

    async def until(self, pred, timeout):
        end = time.monotonic() + timeout
        while not pred():
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.new.clear()
            try:
                await asyncio.wait_for(self.new.wait(), left)
            except asyncio.TimeoutError:
                return False
        return True


async def paced_push(av, pcm, *, stop=None):
    """Push `pcm` in 20 ms chunks at real-time pace; returns the time of the first push."""
    step = int(CHUNK_S * SR)
    t0 = time.monotonic()
    for k, off in enumerate(range(0, pcm.size, step)):
        if stop is not None and stop():
            break
        due = t0 + k * CHUNK_S
        now = time.monotonic()
        if due > now:
            await asyncio.sleep(due - now)
        await av.push_audio(pcm[off:off + step].tobytes(), SR, last_chunk=off + step >= pcm.size)
    return t0


def pct(values, q):
    return float(np.percentile(np.asarray(values), q)) if len(values) else float("nan")


# --------------------------------------------------------------------------- one session


async def one_session(label, path, out_size, speech, args, host_pid_of):
    from velmoria._avatar import AsyncAvatar

    res = {"label": label, "size": "native" if out_size is None else f"{out_size[0]}x{out_size[1]}"}
    t = time.monotonic()
    av = await AsyncAvatar.create(model_path=path, output_size=out_size, num_threads=args.threads)
    res["load_s"] = time.monotonic() - t
    fps = av.fps
    period = 1.0 / fps
    res["fps"] = fps
    frames = Frames()
    watch = LoopWatch()
    watch.start()
    consumer = asyncio.ensure_future(frames.consume(av))
    await asyncio.sleep(1.0)  # the stream idles for a second first
    watch.reset()

    # -- 30 s of speech at real-time pace -------------------------------------------------
    start = len(frames.items)
    t_push = await paced_push(av, speech)
    first_id = [None]

    def first_speech():
        for it in frames.items[start:]:
            if it[1] is not None and it[2]:
                first_id[0] = it[1]
                return it
        return None

    def ended():
        return first_speech() is not None and any(
            it[1] == first_id[0] and it[3] for it in frames.items[start:])

    await frames.until(ended, 60.0)
    res["stall_cb_ms"] = watch.longest * 1e3
    res["stall_what"] = watch.what
    res["heartbeat_late_ms"] = watch.late * 1e3
    res["heartbeat_p99_ms"] = pct(watch.lates, 99) * 1e3
    # The watch keeps every heartbeat's lateness (about 2 MiB a minute): it ends here, so that
    # the memory phase below measures the session, not this record.
    watch.stop()
    fs = first_speech()
    res["first_frame_ms"] = (fs[0] - t_push) * 1e3 if fs else float("nan")
    speech_frames = [it for it in frames.items[start:] if it[1] == first_id[0] and it[2]]
    res["speech_frames"] = len(speech_frames)
    res["speech_frames_due"] = -(-speech.size // int(SR / fps))
    if len(speech_frames) > 1:
        span = speech_frames[-1][0] - speech_frames[0][0]
        res["rate_fps"] = (len(speech_frames) - 1) / span if span > 0 else float("inf")
        t_first, t_last = speech_frames[0][0], speech_frames[-1][0]
        pictured = [it[0] for it in frames.items[start:] if it[2] and t_first <= it[0] <= t_last]
        gaps = np.diff(pictured)
        res["missed_slots"] = int(np.sum(gaps > 1.5 * period))
        res["jitter_p99_ms"] = pct(np.abs(gaps - period), 99) * 1e3
        res["gap_max_ms"] = float(gaps.max()) * 1e3 if gaps.size else float("nan")
    r0 = getattr(av, "_m2_r0", None)
    steady = getattr(av, "_m2_steady_s", None)
    if r0 is not None or steady is not None:
        res["m2_render_s"] = (r0, steady)

    # -- barge-in ---------------------------------------------------------------------------
    await asyncio.sleep(1.0)
    mark = len(frames.items)
    pusher = asyncio.ensure_future(paced_push(av, speech[:SR * 6]))
    barge_id = [None]

    def speaking():
        for it in frames.items[mark:]:
            if it[1] is not None and it[2]:
                barge_id[0] = it[1]
                return True
        return False

    await frames.until(speaking, 30.0)
    await asyncio.sleep(2.0)
    t_int = time.monotonic()
    av.interrupt()
    pusher.cancel()
    await asyncio.sleep(3.0)
    after = [it for it in frames.items[mark:] if it[0] >= t_int]
    old = [it[0] for it in after if it[1] == barge_id[0]]
    other = [it[0] for it in after if it[1] != barge_id[0]]
    res["barge_last_old_ms"] = (max(old) - t_int) * 1e3 if old else 0.0
    res["barge_old_frames"] = len(old)
    res["barge_next_frame_ms"] = (min(other) - t_int) * 1e3 if other else float("nan")

    # -- minutes of utterances with pauses: memory -------------------------------------------
    mem = []
    host = host_pid_of(av)
    t_end = time.monotonic() + args.memory_s
    t0 = time.monotonic()

    async def sample():
        while True:
            mem.append((time.monotonic() - t0, rss_kb(os.getpid())[0],
                        rss_kb(host)[0] if host else 0))
            await asyncio.sleep(0.5)

    sampler = asyncio.ensure_future(sample())
    frames.keep = False
    k = 0
    while time.monotonic() < t_end:
        # 6 s utterances taken round the speech, 3 s of silence between them.
        part = np.take(speech, np.arange(k * SR * 6, (k + 1) * SR * 6), mode="wrap")
        await paced_push(av, part, stop=lambda: time.monotonic() >= t_end)
        await asyncio.sleep(3.0)
        k += 1
    sampler.cancel()
    res["mem"] = mem

    consumer.cancel()
    await av.shutdown()
    return res


def host_pid(av):
    rt = av._runtime
    stream = getattr(rt, "_stream", None)
    eng = getattr(stream, "_eng", None)
    proc = getattr(eng, "_proc", None)
    return proc.pid if proc is not None else None


# --------------------------------------------------------------------------- scaling


def scaling_figures(sizes):
    from velmoria._runtimes import frames

    out = []
    rng = np.random.default_rng(0)
    for label, (h, w) in sizes:
        pic = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        times = []
        for _ in range(300):
            t = time.perf_counter()
            frames.compose(pic, 1280, 720, swap_rb=True)
            times.append(time.perf_counter() - t)
        out.append((label, w, h, pct(times, 50) * 1e3, pct(times, 99) * 1e3, max(times) * 1e3))
    return out


# --------------------------------------------------------------------------- report


def report(results, scaling):
    print()
    print("== live session (AsyncAvatar), 20 ms chunks at real-time pace")
    for r in results:
        print(f"-- {r['label']}, output {r['size']} ({r['fps']} fps, loaded in {r['load_s']:.2f} s)")
        print(f"   first push -> first speech frame   {r['first_frame_ms']:8.1f} ms")
        print(f"   speech frames                      {r['speech_frames']} of {r['speech_frames_due']}"
              f" due; {r.get('rate_fps', float('nan')):.2f} fps (engine {r['fps']} fps)")
        print(f"   slots missed after the start       {r.get('missed_slots', 'n/a')}"
              f" (longest gap {r.get('gap_max_ms', float('nan')):.1f} ms)")
        print(f"   slot jitter p99                    {r.get('jitter_p99_ms', float('nan')):8.2f} ms")
        if "m2_render_s" in r:
            r0, st = r["m2_render_s"]
            print(f"   chunk render (first, steady)       {r0 if r0 is None else round(r0, 3)} s, "
                  f"{st if st is None else round(st, 3)} s")
        print(f"   barge-in -> last old frame         {r['barge_last_old_ms']:8.1f} ms"
              f" ({r['barge_old_frames']} frames after the interrupt);"
              f" next frame after {r['barge_next_frame_ms']:.1f} ms")
        print(f"   longest event-loop callback        {r['stall_cb_ms']:8.2f} ms  [{r['stall_what']}]")
        print(f"   1 ms heartbeat lateness            {r['heartbeat_late_ms']:8.2f} ms longest,"
              f" p99 {r['heartbeat_p99_ms']:.2f} ms")
        mem = r["mem"]
        if mem:
            dur = mem[-1][0]
            line = f"   memory over {dur:.0f} s (MiB, self / host): start {mem[0][1] / 1024:.0f}"
            if mem[0][2]:
                line += f" / {mem[0][2] / 1024:.0f}"
            for m in range(int(dur // 60) + 1):
                part = [x for x in mem if m * 60 <= x[0] < (m + 1) * 60]
                if part:
                    line += f"; min {m + 1} peak {max(x[1] for x in part) / 1024:.0f}"
                    if part[0][2]:
                        line += f" / {max(x[2] for x in part) / 1024:.0f}"
            line += f"; end {mem[-1][1] / 1024:.0f}"
            if mem[-1][2]:
                line += f" / {mem[-1][2] / 1024:.0f}"
            print(line)
    print()
    print("== composing one picture onto 1280 x 720 (BGR), in ms")
    for label, w, h, p50, p99, mx in scaling:
        print(f"   {label:34s} {w}x{h}: p50 {p50:.2f}  p99 {p99:.2f}  max {mx:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--speech-s", type=float, default=30.0)
    ap.add_argument("--memory-s", type=float, default=180.0)
    ap.add_argument("--only", choices=("m2", "s1"))
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    if shutil.which("espeak-ng") is None or shutil.which("ffmpeg") is None:
        sys.exit("bench_live: needs espeak-ng and ffmpeg (run `make setup`)")

    from tools.avatars import write_fixture
    from tools.bundles import make_bundle

    cpus = sorted(os.sched_getaffinity(0))
    print(f"bench_live: CPUs {cpus}; {args.speech_s:g} s of speech; {args.memory_s:g} s of utterances;"
          f" num_threads {args.threads}")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["HOME"] = os.path.join(tmp, "home")
        os.makedirs(os.environ["HOME"])
        os.environ["MIROVEX2_STAGE_DIR"] = os.path.join(tmp, "stage")
        os.environ["VELMORIA_CACHE_DIR"] = os.path.join(tmp, "cache")
        speech = espeak_speech(tmp, args.speech_s)
        m2 = make_bundle(os.path.join(tmp, "demo-avatar"), form="dir", face=True)
        s1 = write_fixture(os.path.join(tmp, "face.slv"), width=512, height=512, shapes=8, spt=640)
        runs = []
        if args.only in (None, "m2"):
            runs += [("mirovex-2 demo avatar", m2, None), ("mirovex-2 demo avatar", m2, (1280, 720))]
        if args.only in (None, "s1"):
            runs += [("solvane-1 fixture 512x512", s1, None), ("solvane-1 fixture 512x512", s1, (1280, 720))]
        results = []
        for label, path, size in runs:
            print(f"bench_live: {label}, output {size or 'native'} ...", flush=True)
            results.append(asyncio.run(one_session(label, path, size, speech, args, host_pid)))
        scaling = scaling_figures([
            ("mirovex-2 frame (fits the height)", (720, 416)),
            ("landscape 720x416 (scaled up)", (416, 720)),
            ("solvane-1 fixture 512x512", (512, 512)),
        ])
        report(results, scaling)


if __name__ == "__main__":
    main()
