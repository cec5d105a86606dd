"""The hand-over between iterators of run(): several readers share the output path, each item goes
to one of them, and what one had taken when it leaves goes to the next reader (one already waiting
included), before anything newer and in the order the items left the queue; barge-in and stop still
drop what they drop.

Readers that read at once each get what they get in the order it left the queue, and every tick
once.  Most tests fill the output queue themselves.  A "holder" is an iterator stopped at a picture
that it released on a time-out: an iterator that took the next item while its consumer was busy
with such a picture could leave with it, or keep it while another reader went on with newer items.
"""

import asyncio
import gc
import random
import time

import numpy as np
import pytest

import velmoria._avatar as av_mod
from velmoria._avatar import AsyncAvatar
from tools.avatars import make_solvane2, write_fixture
from tests.live_fakes import (GUARD_S, FakeRuntime, bare, frame, is_speech, kind, nxt, pcm16, queue,
                              rest, run, seen, session, until, waiting)

END = av_mod._STREAM_END


async def holders(av, n):
    """`n` iterators of `av`, each stopped at a picture it released on a time-out.  Pictures go with
    their voice from then on."""
    its = [av.run() for _ in range(n)]
    for i, it in enumerate(its):
        av._out_queue.put_nowait(frame(-1 - i))
        assert kind(await nxt(it)) == "v"
    pictures = await asyncio.gather(*(nxt(it) for it in its))
    assert sorted(kind(p) for p in pictures) == ["p"] * n
    av.held_s = 0.0
    return its


async def a_waiting_reader(av, already=0):
    """A new iterator of `av` and its first read, waiting on the output queue (after `already`
    other reads)."""
    it = av.run()
    first = asyncio.ensure_future(nxt(it))
    await until(lambda: waiting(av) == already + 1)
    return it, first


def whole(ticks, last, sync):
    """What a reader sees of `ticks`, the one numbered `last` ending the speech."""
    if sync:
        return [s for i in ticks for s in (("v", i, i == last), ("p", i, False))]
    return [("av", i, i == last) for i in ticks]


# -- to a reader already waiting ------------------------------------------------------------------

@pytest.mark.parametrize("sync, leave, last", [
    (True, "aclose", 3), (True, "gc", 1), (False, "gc", 3), (False, "aclose", 1)])
def test_a_reader_gets_every_tick_in_order_while_another_sits_at_a_picture(sync, leave, last):
    """Ticks 1 to `last` (the end of speech) come while the holder's consumer is busy and the other
    reader waits; the holder then leaves.  The reader gets them all, in order."""
    async def main():
        av = bare()
        x, = await holders(av, 1)
        if not sync:
            av.sync_to(None)
        y, first = await a_waiting_reader(av)
        queue(av, *[frame(i, eos=i == last) for i in range(1, last + 1)], END)
        await asyncio.sleep(0.01)
        if leave == "aclose":
            await x.aclose()
        else:
            del x
            gc.collect()
        assert seen([await first] + await rest(y)) == whole(range(1, last + 1), last, sync)
        assert not av._out_slot and av._out_queue.empty()
    run(main())


@pytest.mark.parametrize("order", [(0, 1), (1, 0)], ids=["in-take-order", "reversed"])
def test_readers_leaving_in_any_order_keep_the_ticks_in_order(order):
    """Two holders sit at their pictures while ticks 1 to 3 come; they leave in either order while
    a third reader waits."""
    async def main():
        av = bare()
        xs = await holders(av, 2)
        y, first = await a_waiting_reader(av)
        queue(av, frame(1), frame(2))
        await asyncio.sleep(0.01)
        for i in order:
            await xs[i].aclose()
        queue(av, frame(3), END)
        assert seen([await first] + await rest(y)) == whole((1, 2, 3), None, True)
    run(main())


def test_a_picture_due_with_the_next_tick_queued_leaves_the_tick_to_the_next_reader():
    """Picture 0 of the first reader is due when its consumer asks again, with tick 1 already
    queued: the picture goes first, and tick 1 goes to the next reader, ahead of tick 2, while the
    first reader's consumer is still busy with that picture."""
    async def main():
        av = bare()
        x = av.run()
        queue(av, frame(0))
        assert kind(await nxt(x)) == "v"
        av.held_s = 0.0  # picture 0 is due as soon as the consumer asks again
        queue(av, frame(1))
        assert seen([await nxt(x)]) == [("p", 0, False)]
        y = av.run()
        first = asyncio.ensure_future(nxt(y))
        await asyncio.sleep(0.01)
        queue(av, frame(2), END)
        await asyncio.sleep(0.01)
        await x.aclose()
        got = seen([await first] + await rest(y))
        assert [s for s in got if s[0] == "v"] == [("v", 1, False), ("v", 2, False)]
        assert not av._out_slot and av._out_queue.empty()
    run(main())


class Counted(AsyncAvatar):
    """A session that counts the items its production has handed to the output path."""

    handed = 0

    async def _emit_out(self, item):
        await super()._emit_out(item)
        self.handed += 1


@pytest.fixture
def made(request, tmp_path):
    """A `Counted` session on the runtime a test names (a fake one streaming or composing, or a
    real solvane-1 one at the default output size), synced to a sink holding `av.held_s`."""
    async def build():
        name, size = request.param
        if name == "solvane1":
            path = write_fixture(tmp_path / "face.slv", width=40, height=30, spt=640)
            av = await Counted.create(model_path=path)
        else:
            av = session(FakeRuntime(rest=False), output_size=size, cls=Counted)
        av.held_s = 0.1
        av.sync_to(lambda: av.held_s)
        return av
    return build


@pytest.mark.parametrize("made", [("fake", None), ("fake", (8, 6)), ("solvane1", None)],
                         ids=["fake-streaming", "fake-compose", "solvane1-compose"], indirect=True)
def test_a_produced_utterance_reaches_the_reader_that_stays(made):
    """On a running stream: the first reader sits at the picture of tick 0 while tick 1 is
    produced, and leaves once a second reader has started; the second gets every tick from 1 on,
    in order, its voice whole, and the end of speech."""
    async def main():
        av = await made()
        try:
            spt = av.samples_per_tick
            lead = av_mod._LOOKBACK_TICKS
            speech = pcm16(spt * (lead + 6), seed=3)
            x = av.run()
            await av.push_audio(speech[:spt * (lead + 1)].tobytes(), 16000, last_chunk=False)
            v0, p0 = await nxt(x), await nxt(x)
            assert seen([v0, p0]) == [("v", 0, False), ("p", 0, False)]
            av.held_s = 0.0
            await av.push_audio(speech[spt * (lead + 1):spt * (lead + 2)].tobytes(), 16000,
                                last_chunk=False)
            await until(lambda: av.handed == 2)
            await asyncio.sleep(0.01)
            y = av.run()
            first = asyncio.ensure_future(nxt(y))
            await asyncio.sleep(0.01)
            await x.aclose()
            await av.push_audio(speech[spt * (lead + 2):].tobytes(), 16000)
            got = [await first]
            while not any(kind(f) == "v" and f.end_of_speech for f in got):
                got.append(await nxt(y))
            voices = [f for f in got if kind(f) == "v"]
            assert [f.frame_index for f in voices] == list(range(1, lead + 6))
            np.testing.assert_array_equal(
                np.concatenate([f.audio_chunk.data for f in voices]), speech[spt:])
            pictures = [f.frame_index for f in got if kind(f) == "p"]
            assert pictures == list(range(1, len(pictures) + 1))
            await y.aclose()
        finally:
            av.cleanup()
    run(main(), 60.0)


# -- a read withdrawn with the consumer -----------------------------------------------------------

@pytest.mark.parametrize("passes", range(4))
def test_a_cancelled_consumer_leaves_the_error_its_read_took_to_the_others(passes):
    """The error reaches the queue while the first reader waits, and that reader's consumer is
    cancelled `passes` turns of the event loop later: by then its read may have taken the error,
    or the reader even raised it.  Either the reader raised it or the stop that follows the
    cancellation hands it to the other reader: it is raised once."""
    async def main():
        av = bare()
        x = av.run()
        consumer = asyncio.ensure_future(x.__anext__())
        await until(lambda: waiting(av) == 1)
        y, first = await a_waiting_reader(av, already=1)
        err = RuntimeError("engine died")
        av._out_queue.put_nowait(err)
        for _ in range(passes):
            await asyncio.sleep(0)
        consumer.cancel()
        await asyncio.wait({consumer})
        if not consumer.cancelled():  # raised before the cancellation came: no stop followed
            await av.stop()
        await asyncio.wait({first})
        raised = [t.exception() for t in (consumer, first) if not t.cancelled()]
        assert [e for e in raised if e is err] == [err]
        assert all(e is err or isinstance(e, StopAsyncIteration) for e in raised)
        assert not av._running
    run(main())


# -- barge-in and stop ----------------------------------------------------------------------------

@pytest.mark.parametrize("action", ["interrupt", "stop"])
def test_barge_in_and_stop_after_readers_left(action):
    """Three holders leave while a reader is busy with tick 1; tick 2, the error production handed
    down and tick 3 follow.  A barge-in or a stop drops the ticks and keeps the error, which the
    reader raises next."""
    async def main():
        av = bare()
        xs = await holders(av, 3)
        err = RuntimeError("engine died")
        av.sync_to(None)
        y, first = await a_waiting_reader(av)
        queue(av, frame(1), frame(2), err)
        assert seen([await first]) == [("av", 1, False)]
        for x in xs:
            await x.aclose()
        queue(av, frame(3))
        if action == "interrupt":
            av.interrupt()
        else:
            await av.stop()
        with pytest.raises(RuntimeError) as ei:
            await nxt(y)
        assert ei.value is err
        assert not av._out_slot and av._out_queue.empty()
        assert av._running == (action == "interrupt")
    run(main())


# -- several readers at once ----------------------------------------------------------------------

def in_order(frames):
    """Each kind of frame a reader got (voices, pictures, whole frames) goes by tick."""
    for k in ("v", "p", "av"):
        ticks = [f.frame_index for f in frames if kind(f) == k]
        assert ticks == sorted(ticks), (k, ticks)


async def racing_reads(av, meanwhile):
    """Reader x waits with picture 0 held and its read out; ticks 1 and 2 arrive together, and x's
    read takes tick 1 while reader y, asked at that moment, takes tick 2 off the queue and yields
    it; `meanwhile(x's request)` runs next, before x resumes.  Returns x, y, x's request and y's
    first frame."""
    av.held_s = 0.2
    x, y = av.run(), av.run()
    queue(av, frame(0))
    assert seen([await nxt(x)]) == [("v", 0, False)]
    asked = asyncio.ensure_future(x.__anext__())  # picture 0 due 0.135 s from now
    await until(lambda: waiting(av) == 1)
    queue(av, frame(1), frame(2))
    y_asked = asyncio.ensure_future(y.__anext__())
    asyncio.get_running_loop().call_soon(meanwhile, asked)
    first = await y_asked
    assert seen([first]) == [("v", 2, False)]
    return x, y, asked, first


def test_readers_at_once_keep_their_order_when_a_picture_falls_due():
    """Picture 0 falls due while x's read holds tick 1 and y has yielded tick 2: x yields tick 1
    before the picture, and y never gets tick 1 after tick 2."""
    async def main():
        av = bare()
        x, y, asked, first = await racing_reads(av, lambda _: time.sleep(0.2))
        got_x = [await asked]
        assert seen(got_x) == [("v", 1, False)]
        got_y = [first, await nxt(y)]
        queue(av, END, END)
        got_x += await rest(x)
        got_y += await rest(y)
        in_order(got_x)
        in_order(got_y)
        voices = sorted(f.frame_index for f in got_x + got_y if kind(f) == "v")
        pictures = sorted(f.frame_index for f in got_x + got_y if kind(f) == "p")
        assert voices == [1, 2] and pictures == [0, 1, 2]
        assert not av._out_slot and av._out_queue.empty()
    run(main())


def test_a_cancelled_reader_hands_no_older_tick_to_a_reader_past_it():
    """x's consumer is cancelled while x's read holds tick 1 and y has yielded tick 2: the stop
    that follows ends the stream and drops tick 1, which y never gets after tick 2."""
    async def main():
        av = bare()
        av._producer_task = asyncio.ensure_future(asyncio.sleep(0.1))  # the stop waits for it
        x, y, asked, first = await racing_reads(av, lambda task: task.cancel())
        got_y = [first] + await rest(y)
        in_order(got_y)
        assert [f.frame_index for f in got_y if kind(f) == "v"] == [2]
        with pytest.raises(asyncio.CancelledError):
            await asked
        assert not av._running and not av._out_slot
    run(main())


@pytest.fixture(scope="module")
def avatar_paths(tmp_path_factory):
    d = tmp_path_factory.mktemp("readers")
    return {"solvane1": write_fixture(d / "face.slv", width=40, height=30, spt=640),
            "solvane2": make_solvane2(d, width=64, height=48)}


@pytest.mark.parametrize("sync", [True, False], ids=["sync", "whole"])
@pytest.mark.parametrize("name, size", [("solvane1", None), ("solvane1", (1280, 720)),
                                        ("solvane2", None), ("solvane2", (64, 48))],
                         ids=["solvane1-streaming", "solvane1-1280x720", "solvane2-streaming",
                              "solvane2-64x48"])
def test_two_readers_at_once_each_get_ticks_in_order_and_every_tick_once(avatar_paths, name,
                                                                         size, sync):
    """Two readers take one utterance off a real runtime at once, their consumers doing a little
    work on the event loop's thread between frames (as a publisher does), in seeded trials."""
    async def trial(seed):
        rnd = random.Random(seed)
        av = await AsyncAvatar.create(model_path=avatar_paths[name], output_size=size)
        try:
            if sync:
                av.sync_to(lambda: rnd.uniform(0.0, 0.12))
            spt = av.samples_per_tick
            speech = pcm16(spt * 20, seed=seed)
            got = ([], [])
            ended = asyncio.Event()

            async def reader(k):
                async for f in av.run():
                    if f.source_message_id is not None:
                        got[k].append(f)
                        ended.set() if f.end_of_speech else None
                    time.sleep(rnd.choice((0.0, 0.001, 0.003, 0.006)))
                    await asyncio.sleep(0)

            readers = [asyncio.ensure_future(reader(k)) for k in (0, 1)]
            for i in range(0, speech.size, 320):
                await av.push_audio(speech[i:i + 320].tobytes(), 16000,
                                    last_chunk=i + 320 >= speech.size)
                await asyncio.sleep(rnd.choice((0.0, 0.005, 0.02)))
            await asyncio.wait_for(ended.wait(), 30.0)
            await asyncio.sleep(0.2)  # the last pictures fall due
        finally:
            await av.shutdown()
        await asyncio.wait(readers, timeout=GUARD_S)
        for frames in got:
            in_order(frames)
        both = got[0] + got[1]
        voices = sorted((f for f in both if f.audio_chunk is not None),
                        key=lambda f: f.frame_index)
        assert [f.frame_index for f in voices] == list(range(len(voices)))
        carried = np.concatenate([f.audio_chunk.data for f in voices])
        np.testing.assert_array_equal(carried[:speech.size], speech)
        assert not carried[speech.size:].any()
        pictures = sorted(f.frame_index for f in both if f.bgr_image is not None)
        assert pictures == [f.frame_index for f in voices if is_speech(f) or sync]
        assert sum(f.end_of_speech for f in both) == 1

    async def main():
        for seed in range(3):
            await trial(seed)
    run(main(), 120.0)
