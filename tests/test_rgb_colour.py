"""RGB888 conversion (values, thread splits, paths, errors, pool) and colour correction
(parsing, report lines, arithmetic, descriptor)."""

import hashlib
import json
import subprocess
import sys
import threading

import numpy as np
import pytest

from velmoria._mirovex2 import _reelhost as rh
from velmoria._mirovex2._host import bundle as bundle_mod
from velmoria._mirovex2._host import colour
from velmoria._mirovex2._host import cpu as cpu_mod

FH, FW = rh.FH, rh.FW
SPECIAL = np.array([0.0, 0.5, 0.999, 1.0, -0.1, 1.5, np.nan, np.inf, -np.inf], np.float32)
SPECIAL_U8 = [0, 127, 254, 255, 0, 255, 0, 255, 0]


def reference_u8(frame):
    """The conversion in plain NumPy: x * 255 in float32, clipped, truncated; NaN -> 0."""
    y = np.asarray(frame, np.float32) * np.float32(255.0)
    y = np.where(np.isnan(y), np.float32(0), y)
    return np.clip(y, 0, 255).astype(np.uint8).transpose(1, 2, 0)


def make_frames(n, seed=0):
    rng = np.random.default_rng(seed)
    frames = []
    for k in range(n):
        f = rng.uniform(-0.2, 1.2, (3, FH, FW)).astype(np.float32)
        f[k % 3, k % FH, : SPECIAL.size] = SPECIAL
        f[:, -1, -1] = (k + 0.5) / 255.0  # frame tag, read back as k
        frames.append(f)
    return frames


def test_special_values():
    f = np.zeros((3, FH, FW), np.float32)
    f[:, 0, : SPECIAL.size] = SPECIAL
    u = rh.px_to_rgb888_chunk([f])
    assert u.shape == (1, FH, FW, 3) and u.dtype == np.uint8
    assert u[0, 0, : SPECIAL.size].T.tolist() == [SPECIAL_U8] * 3


@pytest.mark.parametrize("n,threads", [(0, 8), (1, 8), (5, 1), (5, 2), (5, 3), (5, 5), (5, 100),
                                       (22, 8), (7, 0), (7, -2), (7, 2.9)])
def test_every_split_converts_every_frame(n, threads):
    frames = make_frames(n, seed=n)
    want = [reference_u8(f) for f in frames]
    u = rh.px_to_rgb888_chunk(frames, None, threads)
    assert u.shape == (n, FH, FW, 3)
    for k in range(n):
        np.testing.assert_array_equal(u[k], want[k])


def test_frames_are_only_read():
    f = make_frames(1)[0]
    ro = f.copy()
    ro.flags.writeable = False
    f64 = f.astype(np.float64)
    before = [a.copy() for a in (f, ro, f64)]
    want = reference_u8(f)
    u = rh.px_to_rgb888_chunk([f, ro, f64], None, 2)
    for k, a in enumerate((f, ro, f64)):
        np.testing.assert_array_equal(u[k], want)
        np.testing.assert_array_equal(a, before[k])


@pytest.mark.parametrize("threads", [1, 3])
def test_frames_sharing_memory_each_give_their_own_picture(threads):
    f = make_frames(1, seed=8)[0]
    once = reference_u8(f)
    u = rh.px_to_rgb888_chunk([f, f, f[:, ::-1, :]], None, threads)
    np.testing.assert_array_equal(u[0], once)
    np.testing.assert_array_equal(u[1], once)
    np.testing.assert_array_equal(u[2], once[::-1])


def test_chunk_as_one_array_and_strided_frames():
    frames = make_frames(3)
    want = [reference_u8(f) for f in frames]
    stacked = np.stack(frames)
    np.testing.assert_array_equal(rh.px_to_rgb888_chunk(stacked, None, 3), np.stack(want))
    # a transposed-memory frame that still has shape (3, FH, FW) and float32 elements
    odd = np.ascontiguousarray(make_frames(1, seed=5)[0].transpose(1, 2, 0)).transpose(2, 0, 1)
    np.testing.assert_array_equal(rh.px_to_rgb888_chunk([odd])[0], reference_u8(make_frames(1, seed=5)[0]))


def test_general_path_errors():
    with pytest.raises(ValueError):  # wrong element count cannot be read as a frame
        rh.px_to_rgb888_chunk([np.zeros((3, 10, 10), np.float32)])
    with pytest.raises(ValueError):  # not three-dimensional
        rh.px_to_rgb888_chunk([np.zeros(3 * FH * FW, np.float32)])
    with pytest.raises(TypeError):
        rh.px_to_rgb888_chunk(5)
    with pytest.raises(TypeError):
        rh.px_to_rgb888_chunk(make_frames(2), None, None)
    assert rh.px_to_rgb888(np.full((3, 2, 2), 0.5), None) == bytes([127]) * 12


class Recording(rh.ColorCorrect):
    """A correction of another kind whose apply is observed (and may fail on tagged frames)."""

    __slots__ = ()
    calls = []
    fail = ()

    def apply(self, rgb):
        tag = int(rgb[-1, -1, 0])
        Recording.calls.append((tag, rgb.shape, threading.current_thread().name))
        if tag in Recording.fail:
            raise RuntimeError(f"frame {tag}")
        return super().apply(rgb)


def gain_bias(g=(1.0, 1.0, 1.0), b=(0.0, 0.0, 0.0), cls=rh.ColorCorrect):
    return cls("gain_bias", gain=np.array(g, np.float32), bias=np.array(b, np.float32))


@pytest.mark.parametrize("threads", [1, 4])
def test_corrections_match_apply_on_the_plain_output(threads):
    frames = make_frames(4, seed=11)
    plain = np.stack([reference_u8(f) for f in frames])
    rng = np.random.default_rng(2)
    lut = rng.integers(0, 256, (3, 256)).astype(np.uint8)
    ident = np.tile(np.arange(256, dtype=np.uint8), (3, 1))
    gb = gain_bias((1.3, 0.7, -0.5), (-12.5, 3.25, 250.0))
    for cc in (rh.ColorCorrect("lut", lut=lut), rh.ColorCorrect("lut", lut=ident), gb):
        got = rh.px_to_rgb888_chunk([f.copy() for f in frames], cc, threads)
        np.testing.assert_array_equal(got, cc.apply(plain))
        # the general path (read-only frames) applies the same correction
        ro = [f.copy() for f in frames]
        for f in ro:
            f.flags.writeable = False
        np.testing.assert_array_equal(rh.px_to_rgb888_chunk(ro, cc, threads), got)
    np.testing.assert_array_equal(rh.px_to_rgb888_chunk(frames, rh.ColorCorrect("lut", lut=ident)), plain)


def test_other_kinds_call_apply_once_per_frame_on_pool_threads():
    Recording.calls, Recording.fail = [], ()
    frames = make_frames(6, seed=4)
    want = np.stack([reference_u8(f) for f in frames])
    got = rh.px_to_rgb888_chunk(frames, gain_bias((0.5, 1.0, 2.0), cls=Recording), 3)
    np.testing.assert_array_equal(got, gain_bias((0.5, 1.0, 2.0)).apply(want))
    assert sorted(t for t, _, _ in Recording.calls) == list(range(6))
    assert all(shape == (FH, FW, 3) and name.startswith("m2-rgb") for _, shape, name in Recording.calls)


def test_a_replaced_apply_method_is_called_for_every_frame(monkeypatch):
    calls = []
    plain_apply = rh.ColorCorrect.apply

    def apply(self, rgb):
        calls.append(rgb.shape)
        return plain_apply(self, rgb)

    monkeypatch.setattr(rh.ColorCorrect, "apply", apply)
    frames = make_frames(3, seed=6)
    want = np.stack([reference_u8(f) for f in frames])
    gb = gain_bias((0.5, 1.0, 2.0), (1.0, 0.0, -3.0))
    np.testing.assert_array_equal(rh.px_to_rgb888_chunk(frames, gb, 1), plain_apply(gb, want))
    assert calls == [(FH, FW, 3)] * 3


def test_first_failing_range_wins_after_all_ranges_ran():
    Recording.calls, Recording.fail = [], (3, 20)
    with pytest.raises(RuntimeError, match="^frame 3$"):
        rh.px_to_rgb888_chunk(make_frames(32), gain_bias(cls=Recording), 8)
    # ranges of 4: frames after 3 in [0, 4) and after 20 in [20, 24) are not converted
    assert sorted(t for t, _, _ in Recording.calls) == [k for k in range(32) if k not in (21, 22, 23)]
    Recording.fail = ()
    with pytest.raises(RuntimeError, match="^frame 1$"):
        Recording.fail = (1, 2)
        rh.px_to_rgb888_chunk(make_frames(3), gain_bias(cls=Recording), 1)


POOL_SCRIPT = r"""
import os, numpy as np
from velmoria._mirovex2 import _reelhost as rh
from velmoria._mirovex2._host import _native, colour
def workers():
    names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
    return sorted(n for n in names if n.startswith("m2-rgb"))
fr = lambda n: [np.full((3, rh.FH, rh.FW), 0.5, np.float32) for _ in range(n)]
assert rh.px_to_rgb888_chunk([], None, 8).shape == (0, rh.FH, rh.FW, 3)
rh.px_to_rgb888_chunk(fr(1), None, 8); rh.px_to_rgb888_chunk(fr(4), None, 1)
assert _native._rgb_pool_size() == 0 and rh._RGB_POOL is None and workers() == []
rh.px_to_rgb888_chunk(fr(3), None, 8)
assert _native._rgb_pool_size() == 3 and colour._RGB_POOL.max_workers == 3 and rh._RGB_POOL is colour._RGB_POOL
u = rh.px_to_rgb888_chunk(fr(32), None, 8)
assert (u == 127).all() and _native._rgb_pool_size() == 3 and len(workers()) == 3, workers()
pid = os.fork()  # a forked child has no workers of its own yet; pooled chunks must still finish
if pid == 0:
    os._exit(0 if (rh.px_to_rgb888_chunk(fr(4), None, 4) == 127).all() else 3)
assert os.waitpid(pid, 0)[1] == 0
print("ok")
"""


def test_pool_is_made_once_by_the_first_pooled_chunk():
    out = subprocess.run([sys.executable, "-c", POOL_SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ------------------------------------------------------------------ worker count

@pytest.mark.parametrize("value,cpus,want,logged", [
    (" 6 ", 4, 6, False), ("", 30, 8, False), ("   ", 5, 1, False), (None, 24, 8, False),
    (None, 5, 1, False), (None, 9, 3, False), ("0", 30, 1, False), ("-4", 30, 1, False),
    ("64", 2, 64, False), ("+3", 2, 3, False), ("four", 14, 4, True), ("2.5", 1, 1, True),
    ("0x4", 6, 2, True),
])
def test_rgb_threads(monkeypatch, capsys, value, cpus, want, logged):
    monkeypatch.setattr(cpu_mod, "effective_cpu_count", lambda: cpus, raising=False)
    if value is None:
        monkeypatch.delenv("MIROVEX2_RGB_THREADS", raising=False)
    else:
        monkeypatch.setenv("MIROVEX2_RGB_THREADS", value)
    assert rh.rgb_threads() == want
    err = capsys.readouterr().err
    if logged:
        assert err == (f"[reelhost-stream] MIROVEX2_RGB_THREADS={value.strip()!r}"
                       " is not an integer — using the default\n")
    else:
        assert err == ""


# ------------------------------------------------------------------ colour correction

IDENT = [list(range(256))] * 3
REFUSE_TAIL = ". The frames are the raw model output."


@pytest.mark.parametrize("raw,reason", [
    (None, "this container carries no color.json"),
    (b"\xff\xfe", "color.json is present but is not parsable json ("),
    ("{nope", "color.json is present but is not parsable json ("),
    ("[1, 2]", "color.json is present but is not a json object (got list)"),
    ("null", "color.json is present but is not a json object (got NoneType)"),
    ('"x"', "color.json is present but is not a json object (got str)"),
    ("3", "color.json is present but is not a json object (got int)"),
    ("2.5", "color.json is present but is not a json object (got float)"),
    ("true", "color.json is present but is not a json object (got bool)"),
    ({"lut": [0] * 768}, "color.json: 'lut' has shape (768,), the contract is (3, 256)"
                                " — refusing to apply a mis-shaped table"),
    ({"lut": [list(range(255))] * 3}, "color.json: 'lut' has shape (3, 255), the contract is"),
    ({"lut": 7}, "color.json: 'lut' has shape (), the contract is"),
    ({"lut": [list(range(256)), list(range(256)), list(range(255))]}, "color.json: 'lut' is not a uint8 array ("),
    ({"lut": [[256] * 256] * 3}, "color.json: 'lut' is not a uint8 array ("),
    ({"lut": [["1"] * 256] * 3}, "color.json: 'lut' is not a uint8 array ("),
    ({"lut": [[1.5] * 256] * 3}, "color.json: 'lut' is not a uint8 array ("),
    ({"lut": [[True] * 256] * 3}, "color.json: 'lut' is not a uint8 array ("),
    ({"lut": None, "gain": [1, 1, 1], "bias": [0, 0, 0]}, "color.json: 'lut' is not a uint8 array ("),
    ({"gain": [1, 1], "bias": [0, 0, 0]}, "color.json: gain(2,)/bias(3,), the contract is (3,)/(3,)"),
    ({"gain": [1, 1, 1], "bias": [[0, 0, 0]]}, "color.json: gain(3,)/bias(1, 3), the contract is (3,)/(3,)"),
    ({"gain": [1, "a", 1], "bias": [0, 0, 0]}, "color.json: 'gain'/'bias' are not float arrays ("),
    (b'{"gain": [1' + b"0" * 400 + b', 1, 1], "bias": [0, 0, 0]}', "color.json: 'gain'/'bias' are not float arrays ("),
    ({"gain": [1, 1, 1]}, "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gain'])"),
    ({}, "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: [])"),
    ({"curve": 1, "bias": 2}, "(keys: ['bias', 'curve'])"),
])
def test_refusals(raw, reason):
    cc, why = rh.parse_color_correct(raw, "b!color.json")
    assert cc is None
    assert why.startswith(reason) or why.endswith(reason)
    if "parsable" in reason:
        assert why.endswith(") — refusing to invent an identity LUT")


def test_parse_success_and_describe():
    cc, why = rh.parse_color_correct(json.dumps({"lut": IDENT, "gain": "ignored"}).encode(), "")
    assert (cc.kind, cc.lut.dtype, cc.lut.shape, cc.gain, cc.bias, cc.source) == ("lut", np.uint8, (3, 256), None, None, "")
    assert why == "per-channel LUT (model->driver) from color.json"
    assert cc.describe() == ("per-channel LUT (model->driver), deviation from identity: "
                             "R max 0 mean 0.0/G max 0 mean 0.0/B max 0 mean 0.0")
    lut = np.tile(np.arange(256), (3, 1))
    lut[0, :64] += 1  # deviations add up to 64: mean 0.25 -> 0.2
    lut[1, :192] += 1  # 192: mean 0.75 -> 0.8
    lut[2, 10] = 0  # one deviation of 10
    cc = rh.ColorCorrect("lut", lut=lut.astype(np.uint8))
    assert cc.describe().endswith("R max 1 mean 0.2/G max 1 mean 0.8/B max 10 mean 0.0")
    gb, why = rh.parse_color_correct(bytearray(b'{"gain": [1, 1.5, 2], "bias": [0, -0.5, 3]}'), "x!color.json")
    assert why == "per-channel gain/bias from x!color.json"
    assert gb.kind == "gain_bias" and gb.gain.dtype == np.float32 and gb.source == "x!color.json"
    assert gb.describe() == "per-channel gain=[1.0, 1.5, 2.0] bias=[0.0, -0.5, 3.0]"
    with pytest.raises(AttributeError):
        gb.extra = 1
    with pytest.raises(TypeError):  # not member data at all: no refusal text is made up
        rh.parse_color_correct(5)


def test_apply_arithmetic():
    rgb = np.array([[[200, 10, 100]]], np.uint8)
    gb = gain_bias((1.5, 1.0, 1.0), (0.0, -20.0, 0.9))
    out = gb.apply(rgb)
    assert out.tolist() == [[[255, 0, 100]]] and out.dtype == np.uint8
    assert rgb.tolist() == [[[200, 10, 100]]]
    a, b = gb.apply(rgb), gb.apply(rgb)
    assert a is not b and (a == b).all()
    # each step is a separately rounded float32 operation, never a fused multiply-add
    vals = np.arange(256, dtype=np.uint8)
    g, bias = np.float32(1.1), np.float32(0.3)
    want = np.clip((vals.astype(np.float32) * g) + bias, 0, 255).astype(np.uint8)
    got = gain_bias((g, g, g), (bias, bias, bias)).apply(np.stack([vals] * 3, axis=-1))
    np.testing.assert_array_equal(got[:, 0], want)
    weird = gain_bias((np.nan, np.inf, -np.inf), (0.0, 0.0, 0.0)).apply(np.full((1, 1, 3), 7, np.uint8))
    assert weird.tolist() == [[[0, 255, 0]]]


def test_descriptor():
    assert rh.color_descriptor(None) is None
    lut = rh.ColorCorrect("lut", lut=np.tile(np.arange(256, dtype=np.uint8), (3, 1)), source="a")
    d = rh.color_descriptor(lut)
    assert list(d) == ["kind", "sha256"] and d["kind"] == "lut"
    assert d["sha256"] == hashlib.sha256(bytes(range(256)) * 3).hexdigest()
    d = rh.color_descriptor(gain_bias())
    assert d == {"kind": "gain_bias", "sha256": hashlib.sha256(b"\x00\x00\x80\x3f" * 3 + bytes(12)).hexdigest()}


@pytest.mark.parametrize("env,on", [(None, True), ("", True), ("1", True), ("yes", True), ("ON", True),
                                    ("0", False), ("FALSE", False), ("no", False), ("  Off ", False)])
def test_load_color_correct(monkeypatch, env, on):
    asked = []

    def member_bytes(bundle, names, limit=None):
        asked.append((bundle, list(names)))
        return "color.json", json.dumps({"gain": [1, 1, 1], "bias": [0, 0, 0]}).encode()

    monkeypatch.setattr(bundle_mod, "_member_bytes", member_bytes, raising=False)
    if env is None:
        monkeypatch.delenv("MIROVEX2_COLOR_CORRECT", raising=False)
    else:
        monkeypatch.setenv("MIROVEX2_COLOR_CORRECT", env)
    cc, text = rh.load_color_correct("/b/avatar.imx")
    if on:
        assert asked == [("/b/avatar.imx", ["color.json"])]
        assert cc.source == "/b/avatar.imx!color.json"
        assert text == "colour-correct: APPLIED — per-channel gain=[1.0, 1.0, 1.0] bias=[0.0, 0.0, 0.0]"
    else:
        assert cc is None and asked == []
        assert text.startswith("colour-correct: DISABLED by MIROVEX2_COLOR_CORRECT=0 — the frames are the RAW")
        assert text.endswith("it is not a serving mode.")


def test_load_color_correct_without_member(monkeypatch):
    monkeypatch.delenv("MIROVEX2_COLOR_CORRECT", raising=False)
    monkeypatch.setattr(bundle_mod, "_member_bytes", lambda b, names, limit=None: (None, None), raising=False)
    cc, text = rh.load_color_correct("/b")
    assert cc is None
    assert text == ("colour-correct: NOT APPLIED — this container carries no color.json. The frames are the raw"
                    " model output. A container carries the correction only if its producer packed one, so this"
                    " says nothing about whether the identity HAS one; it is not an error and the render proceeds.")
    assert colour.COLOR_LOG_PREFIX == "colour-correct:"
