"""Frame protocol loop and command line of the host, in-process, against a small fake renderer."""

import struct

import numpy as np
import pytest

from velmoria._mirovex2._host import cpu, serve

FLUSH = struct.pack("<I", 0xFFFFFFFF)
RESET = struct.pack("<I", 0xFFFFFFFE)
FRAME = 16  # bytes per fake frame


def audio(samples):
    samples = np.asarray(samples, dtype="<f4")
    return struct.pack("<I", samples.size) + samples.tobytes()


class FakeRenderer:
    """The renderer's chunk schedule (22 frames for chunk 0, then 32) over tiny frames."""

    def __init__(self, rtf=None, wall=0.0, fail_on=None):
        self.fed = []
        self.calls = []
        self._rtf, self._wall, self.fail_on = rtf, wall, fail_on
        self.reset()
        self.calls.clear()

    def reset(self):
        self.calls.append("reset")
        self.fed_samples, self.ci, self.px_frame, self._c_n, self._c_wall = 0, 0, 3, 0, 0.0

    @staticmethod
    def _need(ci):
        return 25600 if ci == 0 else 25600 * (ci - 1) + 44000

    def _chunk(self):
        n = 22 if self.ci == 0 else 32
        idx = np.arange(self.px_frame, self.px_frame + n, dtype="<i4")
        px = np.repeat(idx, FRAME // 4).view(np.uint8).reshape(n, FRAME)
        px.flags.writeable = False
        recs = [(int(i), memoryview(px[k])) for k, i in enumerate(idx)]
        self.px_frame += n
        self.ci += 1
        self._c_n += 1
        self._c_wall += self._wall
        return recs

    def feed(self, pcm):
        self.calls.append("feed")
        if self.fail_on == "feed":
            raise RuntimeError("feed failed")
        assert pcm.ndim == 1 and pcm.dtype == np.float32
        self.fed.append(np.array(pcm))
        self.fed_samples += pcm.size

    def ready_chunks(self):
        out = []
        while self.fed_samples >= self._need(self.ci):
            out += self._chunk()
        return out

    def flush_chunks(self):
        self.calls.append("flush")
        end_fi = (self.fed_samples + 799) // 800
        out = []
        while self.ci < max(1, (end_fi - 1 + 12 + 31) // 32):
            out += self._chunk()
        return out

    def rtf(self):
        return None if self._c_n == 0 else self._rtf


def parse(out):
    """Split standard output into the READY line and records: (index, payload) or -1."""
    nl = out.index(b"\n")
    ready, pos, recs = out[: nl + 1], nl + 1, []
    while pos < len(out):
        (idx,) = struct.unpack_from("<i", out, pos)
        pos += 4
        if idx == -1:
            recs.append(-1)
        else:
            recs.append((idx, out[pos : pos + FRAME]))
            pos += FRAME
    return ready, recs


@pytest.fixture
def run(tmp_path, monkeypatch, capsys):
    def _run(renderer, data, nm="combined_litert.tflite"):
        (tmp_path / "in").write_bytes(data)
        with open(tmp_path / "in", "rb") as fin, open(tmp_path / "out", "wb") as fout:
            monkeypatch.setattr(serve, "_IN", fin)
            monkeypatch.setattr(serve, "_OUT", fout)
            status = serve._serve(renderer, None, nm)
            rest = fin.read()
        err = capsys.readouterr().err.splitlines()
        return status, (tmp_path / "out").read_bytes(), err, rest

    return _run


def indices(recs):
    return [r if r == -1 else r[0] for r in recs]


def test_stream_flush_reset_numbering(run):
    speech = np.linspace(-1, 1, 25600, dtype=np.float32)
    data = (
        audio([]) + audio(speech[:10000]) + audio(speech[10000:])  # chunk 0 completes
        + FLUSH + FLUSH  # chunk 1 from the tail, then only the marker
        + audio(np.zeros(25600)) + FLUSH  # the stream carries on after a flush
        + audio(np.zeros(30000)) + RESET  # unrendered audio is dropped by the reset
        + FLUSH  # chunk 0 of a new stream, from silence
    )
    r = FakeRenderer()
    status, out, err, _ = run(r, data)
    assert status == 0
    ready, recs = parse(out)
    assert ready == b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
    assert len(ready) == 75
    ids = indices(recs)
    assert ids == (
        list(range(3, 25)) + list(range(25, 57)) + [-1, -1]
        + list(range(57, 89)) + [-1] + list(range(3, 25)) + [-1]
    )
    assert all(payload == struct.pack("<i", idx) * 4 for idx, payload in (x for x in recs if x != -1))
    # Samples reach the renderer unchanged and in order: a record of up to one steady chunk as
    # one feed (the empty one included), a longer one in pieces of that size.
    assert [a.size for a in r.fed] == [0, 10000, 15600, 25600, 25600, 4400]
    np.testing.assert_array_equal(np.concatenate(r.fed[:3]), speech)
    assert r.calls.count("reset") == 1 and r.calls.count("flush") == 4
    assert err == [
        "[reelhost-stream] ready 416x720 @20fps  model=combined_litert.tflite",
        "[reelhost-stream] stdin closed — exiting",
    ]


@pytest.mark.parametrize(
    "tail",
    [b"", b"\x05", b"\x05\x00", b"\x05\x00\x00", struct.pack("<I", 5) + b"\x00" * 19],
    ids=["boundary", "word1", "word2", "word3", "mid-payload"],
)
def test_end_of_input_anywhere_exits_0_without_feeding(run, tail):
    r = FakeRenderer()
    status, out, err, _ = run(r, audio(np.ones(3)) + tail)
    assert status == 0
    assert [a.size for a in r.fed] == [3]  # the partial record never reaches the renderer
    assert parse(out)[1] == []
    assert err[-1] == "[reelhost-stream] stdin closed — exiting"


@pytest.mark.parametrize("word", [16777217, 0xFFFFFFFD, 0x80000000])
def test_desync_stops_reading(run, word):
    r = FakeRenderer()
    after = audio(np.ones(30000)) + FLUSH
    status, out, err, rest = run(r, FLUSH + struct.pack("<I", word) + after)
    assert status == 1
    assert err[-1] == f"[reelhost-stream] bad step size {word} — protocol desync"
    assert rest == after  # nothing past the bad word is read
    assert indices(parse(out)[1]) == list(range(3, 25)) + [-1]


def test_largest_record_is_accepted(run):
    n = 16777216
    r = FakeRenderer()
    status, out, err, _ = run(r, struct.pack("<I", n) + np.full(n, 0.25, "<f4").tobytes())
    assert status == 0
    assert sum(a.size for a in r.fed) == n and r.fed[-1][-1] == 0.25
    assert max(a.size for a in r.fed) == 25600  # never the whole record at once
    recs = parse(out)[1]
    assert len(recs) == 22 + 32 * ((n - 44000) // 25600 + 1)
    assert indices(recs) == list(range(3, 3 + len(recs)))


def rtf_lines(err):
    return [e for e in err if "rtf=" in e]


@pytest.mark.parametrize(
    "every, rtf, wall, data, want",
    [
        # No chunk rendered yet: no line, and the check repeats on the next record.
        (-1.0, 0.375, 0.6, audio(np.zeros(100)) + audio(np.zeros(25600)),
         ["[reelhost-stream] rtf=0.375 chunks=1 fps=53.3"]),
        # Flush and reset words never run the check; a reset clears the counters.
        (-1.0, 0.5, 0.8, FLUSH + RESET + FLUSH + RESET + audio([]), []),
        (-1.0, 0.5, 0.8, FLUSH + audio([]) + audio([]),
         ["[reelhost-stream] rtf=0.500 chunks=1 fps=40.0"] * 2),
        # Within the interval nothing is logged.
        (1e9, 0.5, 0.8, FLUSH + audio(np.zeros(30000)), []),
        # A chunk that took no measurable time does not stop the host.
        (-1.0, 0.0, 0.0, FLUSH + audio([]), ["[reelhost-stream] rtf=0.000 chunks=1 fps=inf"]),
    ],
)
def test_rate_line(run, monkeypatch, every, rtf, wall, data, want):
    monkeypatch.setattr(serve, "_RTF_EVERY", every)
    status, _, err, _ = run(FakeRenderer(rtf=rtf, wall=wall), data)
    assert status == 0
    assert rtf_lines(err) == want


def test_renderer_error_passes_out(run):
    with pytest.raises(RuntimeError, match="feed failed"):
        run(FakeRenderer(fail_on="feed"), audio([1.0]))


def test_emit_writes_bytes_as_they_are(tmp_path, monkeypatch):
    strided = np.arange(24, dtype=np.uint8).reshape(4, 6)[:, ::2]  # not contiguous
    frames = [(3, memoryview(b"abc")), (4, strided), (-7, bytearray(b"\x00\xff"))]
    with open(tmp_path / "out", "wb") as fout:
        monkeypatch.setattr(serve, "_OUT", fout)
        serve.emit(frames)
        serve.emit([])
        serve.write_frame(2**31 - 1, b"z")
        with pytest.raises(ValueError):
            serve.write_frame(2**31, b"z")
    assert (tmp_path / "out").read_bytes() == (
        struct.pack("<i", 3) + b"abc" + struct.pack("<i", 4) + strided.tobytes()
        + struct.pack("<i", -7) + b"\x00\xff" + struct.pack("<i", 2**31 - 1) + b"z"
    )


# Command line


@pytest.fixture
def cli(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(cpu, "default_threads", lambda n=1, requested=0: int(requested) if int(requested) > 0 else 6,
                        raising=False)
    monkeypatch.setattr(serve, "_run", lambda *a: calls.append(a) or 0)

    def _cli(*args):
        status = serve.main(["whatever-name", *args])
        return status, calls[-1] if calls else None, capsys.readouterr()

    return _cli


@pytest.mark.parametrize(
    "args, want",
    [
        (["render-stream", "b"], ("b", None, 6)),
        (["b"], ("b", None, 6)),
        (["b", "render-stream"], ("b", None, 6)),
        (["render-stream", "b", "--engine", "e", "--threads", "100"], ("b", "e", 100)),
        (["--threads", " -1_0 ", "b"], ("b", None, 6)),
        (["--threads", "0", "b", "--threads", "+3"], ("b", None, 3)),
        (["--threads=4", "b"], ("b", None, 6)),
        (["--bogus", "b"], ("b", None, 6)),
        (["--bogus", "word", "b"], ("word", None, 6)),
        (["b", "--engine"], ("b", None, 6)),
        (["--engine", "--threads", "3", "b"], ("3", "--threads", 6)),
        (["", "-x", "b", "c"], ("b", None, 6)),
        (["--engine", "-e", "b"], ("b", "-e", 6)),
    ],
)
def test_command_line(cli, args, want):
    status, call, _ = cli(*args)
    assert status == 0 and call == want


@pytest.mark.parametrize("args", [[], ["render-stream"], ["--engine"], ["--engine", "e", "-v", ""]])
def test_usage_error(cli, args):
    status, call, cap = cli(*args)
    assert (status, call) == (2, None)
    assert cap.err == (
        "[reelhost-stream] usage: reelhost_stream render-stream <bundle> [--engine <dir|.engine>] [--threads N]\n"
    )
    assert cap.out == ""


@pytest.mark.parametrize("value", ["x", "1.5", "", "4 4"])
def test_threads_not_an_integer_raises(cli, value):
    with pytest.raises(ValueError):
        cli("b", "--threads", value)



# Start-up sequence


@pytest.mark.parametrize(
    "paths, threads, cpus, split",
    [
        (["c.tflite"], 8, 4, None),  # one interpreter: never re-sized
        (["s.tflite", "i.tflite"], 8, 4, 2),
        (["s.tflite", "i.tflite"], 2, 4, None),  # already at most half the CPUs
        (["s.tflite", "i.tflite"], 1, 4, None),
        (["s.tflite", "i.tflite"], 3, 1, 1),  # a single CPU
    ],
)
def test_start_up_order_and_split(monkeypatch, paths, threads, cpus, split):
    from velmoria._mirovex2._host import bundle, chain, colour, render

    calls = []
    monkeypatch.setattr(cpu, "effective_cpu_count", lambda: cpus)
    monkeypatch.setattr(bundle, "load_bundle", lambda b, e: calls.append(("bundle", b, e)) or (paths, "nm", "canon"))
    monkeypatch.setattr(colour, "load_color_correct",
                        lambda b: calls.append(("colour", b)) or ("cc", "colour-correct: APPLIED — x"))
    monkeypatch.setattr(chain, "LitertChain", lambda p, c, t: calls.append(("chain", p, c, t)) or "chain")
    monkeypatch.setattr(render, "Renderer", lambda ch, cc: calls.append(("renderer", ch, cc)) or "renderer")
    monkeypatch.setattr(serve, "_serve", lambda r, ch, nm: calls.append(("serve", r, ch, nm)) or 7)
    monkeypatch.setattr(serve, "_elog", lambda *a: calls.append(("log", *a)))

    assert serve._run("bun", "eng", threads) == 7
    split_line = [] if split is None else [("log", f"2-interpreter split: threads {threads} -> {split} (<= cores/2)")]
    assert calls == [
        ("log", f"warming up identity=bun threads={threads} ..."),
        ("bundle", "bun", "eng"), ("colour", "bun"), ("log", "colour-correct: APPLIED — x"),
        *split_line,
        ("chain", paths, "canon", threads if split is None else split),
        ("renderer", "chain", "cc"), ("serve", "renderer", "chain", "nm"),
    ]


def test_read_exact_is_none_on_a_short_input(tmp_path, monkeypatch):
    (tmp_path / "in").write_bytes(b"abcdef")
    with open(tmp_path / "in", "rb") as fin:
        monkeypatch.setattr(serve, "_IN", fin)
        assert [serve.read_exact(4), serve.read_exact(4), serve.read_exact(1)] == [b"abcd", None, None]
