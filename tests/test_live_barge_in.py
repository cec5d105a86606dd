"""A barge-in leaves nothing of the interrupted utterance: no frame of it comes out of run() after
interrupt(), whatever production, the playout clock, a read or an iterator had under way, and the
next utterance comes back whole.  A picture held for its voice wakes the readers that wait.

Production is caught on fake runtimes at each step where it can hold a frame of the utterance;
iterators are driven on a bare output path through the exact interleavings; real sessions are paced
by a modelled audio source, as a publisher paces them."""

import asyncio
import gc
import random
import threading
import time

import numpy as np
import pytest

import velmoria._avatar as av_mod
from velmoria._avatar import AsyncAvatar
from velmoria._models import AudioChunk, VideoControl
from tools import avatars, bundles
from tests.live_fakes import (GUARD_S, FakeRuntime, bare, check_carried, frame, kind, make_session,
                              nxt, pcm16, queue, rest, run, seen, until, waiting)

END = av_mod._STREAM_END
SPT = 640


def control(pcm, mid, last=True):
    return VideoControl(audio=AudioChunk(data=pcm, sample_rate=16000, last_chunk=last),
                        message_id=mid)


def putting(q):
    """A put waits for room on the asyncio queue `q`."""
    return any(not p.done() for p in q._putters)


async def read_reply(s, guard=5.0):
    """The frames of the session's utterances that run() yields until the reply ("new") ends, or
    until `guard` seconds have passed; then the session shuts down."""
    got = []

    async def read():
        async for f in s.run():
            if f.source_message_id is not None:
                got.append(f)
            if f.end_of_speech and f.source_message_id == "new":
                return
    try:
        await asyncio.wait_for(read(), guard)
    except asyncio.TimeoutError:
        pass
    await s.shutdown()
    return got


def check_reply(got, reply):
    """Nothing of the interrupted utterance ("old"); the reply whole, its end included."""
    assert [f.frame_index for f in got if f.source_message_id == "old"] == []
    check_carried([got], [reply], SPT)


# -- production caught mid-utterance --------------------------------------------------------------

# road: (engine id, output size, output queue bound, fake runtime keywords)
ROADS = {
    "streaming": ("solvane1", None, 1, {}),
    "compose": ("solvane1", (8, 6), 1, {}),
    "v2-compose": ("solvane2-light", (8, 6), 1, {}),
    "v2-streaming": ("solvane2-light", None, 64, {"lag": 20, "ready_per_s": 10.0}),
    "clock": ("mirovex2", None, 1, {}),
}


@pytest.mark.parametrize("road, caught", [
    ("streaming", "put"), ("compose", "put"), ("v2-compose", "put"), ("clock", "put"),
    ("streaming", "pull"), ("v2-streaming", "tail"), ("streaming", "intake")])
def test_production_caught_mid_utterance_hands_on_nothing_of_it(road, caught):
    """The barge-in comes while production waits for room on the output queue (the producer's
    put, or the playout clock's), while the engine thread renders a tick, while the tail drain
    waits for the last ticks, or while a push waits for room on a bounded input queue.  Nothing
    of the utterance comes out after it; the reply pushed next comes back whole."""
    engine, size, bound, kw = ROADS[road]
    gate = threading.Event()
    if caught == "pull":
        kw = dict(kw, gate=gate, gate_on=("pull_frame",))
    elif caught == "intake":
        kw = dict(kw, gate=gate, gate_on=("push_audio",))
    else:
        gate.set()
    rt = FakeRuntime(SPT, **kw)
    s = make_session(rt, engine_id=engine, output_size=size, output_buffer_size=bound)
    reply = pcm16(SPT * 5 + 100, seed=2)

    async def main():
        if caught == "intake":
            s._in_queue = asyncio.Queue(maxsize=1)
        await s._ensure_running()
        old = pcm16(SPT * 12, seed=1)
        pushing = None
        if caught == "intake":
            # the producer renders the first chunk while the second fills the input queue and
            # the third waits for room
            await s.push(control(old[:SPT * 4], "old", last=False))
            await until(lambda: rt.busy)
            await s.push(control(old[SPT * 4:SPT * 8], "old", last=False))
            pushing = asyncio.ensure_future(s.push(control(old[SPT * 8:], "old")))
            await until(lambda: putting(s._in_queue))
        else:
            await s.push(control(old, "old"))
        if caught == "put":
            await until(lambda: putting(s._out_queue))
        elif caught == "pull":
            await until(lambda: rt.busy)
        elif caught == "tail":
            await until(lambda: "end_utterance" in rt.names() and s._out_queue.qsize() >= 8)
            await asyncio.sleep(0.05)  # the drain waits for the ticks held back
        s.interrupt()
        gate.set()
        if pushing is not None:
            await pushing
        await s.push(control(reply, "new"))
        return await read_reply(s)
    try:
        got = run(main())
    finally:
        gate.set()
    check_reply(got, reply)


@pytest.mark.parametrize("reply_end", ["shared end control", "three pushes waiting"])
def test_a_push_withdrawn_at_a_barge_in_takes_back_only_itself(reply_end):
    """The caller ends each utterance with one shared end-of-speech control, and the old one
    waits for room on a bounded input queue when the barge-in comes; the reply's first chunks
    fill the queue before the old push resumes.  Ending the reply with the same control object,
    or pushing its last three chunks from tasks of their own that wait at once, the reply comes
    back whole: the withdrawn push takes back only its own place, and the pushes waiting for
    room land in the order in which they began to wait."""
    gate = threading.Event()
    rt = FakeRuntime(SPT, gate=gate, gate_on=("push_audio",))
    s = make_session(rt, output_buffer_size=64)
    eos = VideoControl(end_of_speech=True)
    old = pcm16(SPT * 6, seed=1)
    reply = pcm16(SPT * 5 + 100, seed=2)
    parts = np.array_split(reply, 5)
    landed = []  # the reply's waiting pushes, in the order they completed

    async def main():
        s._in_queue = asyncio.Queue(maxsize=2)
        await s._ensure_running()
        # the producer renders the first chunk while two more fill the input queue and the
        # old utterance's end waits for room
        await s.push(control(old[:SPT * 2], "old", last=False))
        await until(lambda: rt.busy)
        await s.push(control(old[SPT * 2:SPT * 4], "old", last=False))
        await s.push(control(old[SPT * 4:], "old", last=False))
        old_end = asyncio.ensure_future(s.push(eos))
        await until(lambda: putting(s._in_queue))
        s.interrupt()
        asyncio.get_running_loop().call_soon(gate.set)
        await s.push(control(parts[0], "new", last=False))
        if reply_end == "shared end control":
            await s.push(control(np.concatenate(parts[1:]), "new", last=False))
            await s.push(eos)  # waits, ahead of the old end that resumes only now
        else:
            await s.push(control(parts[1], "new", last=False))
            for k in (2, 3, 4):
                t = asyncio.ensure_future(s.push(control(parts[k], "new", last=k == 4)))
                t.add_done_callback(lambda _, k=k: landed.append(k))
        await asyncio.wait_for(old_end, GUARD_S)
        return await read_reply(s)
    try:
        got = run(main())
    finally:
        gate.set()
    if reply_end == "three pushes waiting":
        assert landed == [2, 3, 4]
    check_reply(got, reply)


# -- iterators of run() ---------------------------------------------------------------------------

@pytest.mark.parametrize("readers", [1, 2])
def test_no_picture_is_held_for_a_voice_handed_over_before_the_barge_in(readers):
    """The voice of tick 0 (and with two readers that of tick 1) went out; the barge-in comes
    before the consumers ask again.  No picture of it is held, and the reply's pictures wait
    behind none."""
    async def main():
        av = bare()
        its = [av.run() for _ in range(readers)]
        queue(av, *[frame(i, mid="old") for i in range(readers)])
        assert sorted(seen([await nxt(it) for it in its])) == [("v", i, False)
                                                                  for i in range(readers)]
        av.interrupt()
        av.held_s = 0.0
        asks = [asyncio.ensure_future(nxt(it)) for it in its]
        queue(av, *[frame(10 + i, mid="new") for i in range(2)], *[END] * readers)
        got = [await a for a in asks]
        for it in its:
            got += await rest(it)
        assert not [f for f in got if f.source_message_id == "old"]
        assert sorted(seen(got)) == [("p", 10, False), ("p", 11, False),
                                     ("v", 10, False), ("v", 11, False)]
        assert not av._sync_pend
    run(main())


@pytest.mark.parametrize("sync", [True, False], ids=["sync", "whole"])
def test_an_item_a_read_took_just_before_the_barge_in_is_dropped(sync):
    """The read takes tick 0 and the barge-in comes before its iterator resumes: the iterator
    yields the reply first."""
    async def main():
        av = bare()
        if not sync:
            av.sync_to(None)
        it = av.run()
        asked = asyncio.ensure_future(nxt(it))
        await until(lambda: waiting(av) == 1)
        queue(av, frame(0, mid="old"))
        asyncio.get_running_loop().call_soon(av.interrupt)  # after the read's step, before it
        # hands the item on
        await until(lambda: av._barge_ins == 1)
        queue(av, frame(1, mid="new", eos=True), END)
        got = [await asked] + await rest(it)
        assert [f.source_message_id for f in got] == ["new"] * len(got)
        assert seen(got) == ([("v", 1, True), ("p", 1, False)] if sync else [("av", 1, True)])
    run(main())


def test_a_picture_taken_off_at_the_end_marker_is_dropped_by_a_barge_in_during_its_wait():
    """At the end marker the iterator waits for each held picture's due time; a barge-in during
    that wait drops the picture it waits for and those behind it."""
    async def main():
        av = bare()
        av.held_s = 0.3
        it = av.run()
        queue(av, frame(0, mid="old"), frame(1, mid="old"))
        assert seen([await nxt(it), await nxt(it)]) == [("v", 0, False), ("v", 1, False)]
        queue(av, END)
        ending = asyncio.ensure_future(rest(it))  # holds picture 1, then waits for picture 0
        await asyncio.sleep(0.05)
        av.interrupt()
        assert await ending == []
    run(main())


@pytest.mark.parametrize("leave", ["aclose", "break", "dropped"])
def test_a_held_picture_wakes_a_reader_that_waits(leave):
    """Reader b waits while nothing is held.  Reader a then holds picture 0, yields the voice of
    tick 1 and leaves, however it leaves: b yields picture 0 at its due time, with nothing new
    on the output queue."""
    async def main():
        av = bare()
        a, b = av.run(), av.run()
        queue(av, frame(0))
        assert seen([await nxt(a)]) == [("v", 0, False)]
        b_asked = asyncio.ensure_future(nxt(b))
        await until(lambda: waiting(av) == 1)
        a_asked = asyncio.ensure_future(a.__anext__())  # holds picture 0, then takes tick 1
        queue(av, frame(1))
        assert seen([await a_asked]) == [("v", 1, False)]
        due = av._sync_pend[0][0]
        if leave == "aclose":
            await a.aclose()
        elif leave == "dropped":
            del a
            gc.collect()
        assert seen([await asyncio.wait_for(b_asked, GUARD_S)]) == [("p", 0, False)]
        assert time.monotonic() >= due
        queue(av, END)
        assert await rest(b) == []
    run(main())


# -- real sessions paced by their audio source ----------------------------------------------------

class Source:
    """A modelled audio source, as a publisher feeds one: it queues up to `cap` seconds of voice,
    plays it out in real time, and a capture waits while the voice would not fit."""

    def __init__(self, cap=0.1):
        self.cap = cap
        self.end = 0.0

    @property
    def queued_duration(self):
        return max(0.0, self.end - time.monotonic())

    async def capture(self, seconds):
        while self.queued_duration + seconds > self.cap + 1e-6:
            await asyncio.sleep(self.queued_duration + seconds - self.cap)
        self.end = max(self.end, time.monotonic()) + seconds

    def clear(self):
        self.end = 0.0


@pytest.fixture(scope="module")
def paced_models(tmp_path_factory):
    d = tmp_path_factory.mktemp("paced")
    return {"solvane1": avatars.write_fixture(d / "face.slv", width=40, height=30, spt=640),
            "mirovex2": bundles.make_bundle(d / "m2", face=True)}


@pytest.mark.parametrize("readers", [1, 2])
@pytest.mark.parametrize("sync", [True, False], ids=["sync", "whole"])
@pytest.mark.parametrize("name", ["solvane1", "mirovex2"])
def test_barge_ins_on_a_paced_session_leave_nothing_of_the_utterance(paced_models, name, sync,
                                                                      readers, tmp_path,
                                                                      monkeypatch):
    """A voice agent's session at the default output size: each utterance pushed whole (solvane-1)
    or at pace (mirovex-2), the consumers feeding a source that holds about 100 ms of voice, and
    the agent barging in while the avatar speaks, clearing its source, then replying.  No frame
    of an interrupted utterance comes out after its barge-in, and the last reply comes back
    whole."""
    if name == "mirovex2":
        bundles.isolate_host_env(monkeypatch, tmp_path)
    rnd = random.Random(f"{name}-{sync}-{readers}")

    async def main():
        av = await AsyncAvatar.create(model_path=paced_models[name])
        src = Source()
        if sync:
            av.sync_to(src)
        spt = av.samples_per_tick
        barges = [0]  # barge-ins so far, as the consumers see them
        got = []  # (barge-ins before it, frame)

        async def consume():
            async for f in av.run():
                got.append((barges[0], f))
                if f.audio_chunk is not None:
                    await src.capture(len(f.audio_chunk.data) / 16000)

        def spoken(since):
            return sum(1 for _, f in got[since:] if f.source_message_id is not None
                       and f.audio_chunk is not None)

        async def say(pcm, barge_after=None):
            since = len(got)
            step = pcm.size if name == "solvane1" else 320
            for i in range(0, pcm.size, step):
                await av.push_audio(pcm[i:i + step].tobytes(), 16000,
                                    last_chunk=i + step >= pcm.size)
                if step < pcm.size:
                    await asyncio.sleep(0.02)
                if barge_after is not None and spoken(since) >= barge_after:
                    break
            if barge_after is not None:
                await until(lambda: spoken(since) >= barge_after, 60.0)
                await asyncio.sleep(rnd.uniform(0.0, 0.05))
                src.clear()
                av.interrupt()
                barges[0] += 1

        tasks = [asyncio.ensure_future(consume()) for _ in range(readers)]
        try:
            for k in range(2):
                await say(pcm16(16000 * 2, seed=k), barge_after=rnd.randint(4, 12))
            reply = pcm16(spt * 8 + 123, seed=9)
            await say(reply)
            await until(lambda: any(f.end_of_speech and b == 2 for b, f in got), 60.0)
            await asyncio.sleep(0.2)  # the reply's last pictures fall due
        finally:
            await av.shutdown()
            await asyncio.wait(tasks, timeout=GUARD_S)
        return got, reply, spt

    got, reply, spt = run(main(), 150.0)
    ids = [{f.source_message_id for b, f in got if b == k and f.source_message_id is not None}
           for k in range(3)]
    for k in range(2):
        late = [f for b, f in got if b > k and f.source_message_id in ids[k]]
        assert not late, f"barge-in {k + 1}: {[(kind(f), f.frame_index) for f in late]}"
    reply_ids = ids[2] - ids[0] - ids[1]
    assert len(reply_ids) == 1
    frames = [f for b, f in got if f.source_message_id in reply_ids]
    voices = sorted((f for f in frames if f.audio_chunk is not None), key=lambda f: f.frame_index)
    assert [f.frame_index for f in voices] == list(range(-(-reply.size // spt)))
    carried = np.concatenate([f.audio_chunk.data for f in voices])
    np.testing.assert_array_equal(carried[:reply.size], reply)
    assert not carried[reply.size:].any()
    assert sorted(f.frame_index for f in frames if f.bgr_image is not None) == list(range(len(voices)))
    assert sum(f.end_of_speech for f in frames) == 1
