"""The solvane-2 session runtime: frames, kinds and refusals."""

import json
import os

import numpy as np
import pytest

from tools.avatars import face, make_solvane2, pcm
from velmoria import _errors, _session
from velmoria._borrow import BorrowUnavailable


def _open(tmp_path, **kw):
    d = make_solvane2(tmp_path, "dir", **kw)
    with open(os.path.join(d, "manifest.json"), encoding="utf-8") as fh:
        return _session.Session(d, json.load(fh))


def _drain(s, limit=1000):
    out = []
    for _ in range(limit):
        got = s.pull()
        if got is None or got[1] == _session.LS_UTT_IDLE:
            return out, got
        out.append(got)
    raise AssertionError("no idle frame")


def test_byte_rate_matches_the_frame_rate():
    assert _session.FPS == 25
    assert _session.BYTES_PER_FRAME * _session.FPS == 32000  # 16 kHz of 16-bit samples


@pytest.mark.parametrize("nbytes, speech", [(0, 0), (1, 0), (2, 1), (1280, 1), (1282, 2), (32000, 25)])
def test_one_speech_frame_per_slice_then_rest(tmp_path, nbytes, speech):
    s = _open(tmp_path)
    s.reset()
    s.push(pcm(1.0)[:nbytes])
    s.end()
    frames, last = _drain(s)
    assert len(frames) == speech
    assert all(k == _session.LS_UTT_SPEECH for _f, k in frames)
    assert last[1] == _session.LS_UTT_IDLE
    assert np.array_equal(last[0], face())  # at rest: the picture unchanged
    assert s.pull()[1] == _session.LS_UTT_IDLE  # and it stays at rest


def test_frames_wait_for_audio_until_the_end(tmp_path):
    s = _open(tmp_path)
    s.push(pcm(0.05)[:1000])
    assert s.pull() is None  # not a whole slice yet, and the utterance goes on
    s.push(pcm(0.05)[1000:1280])
    assert s.pull()[1] == _session.LS_UTT_SPEECH
    assert s.pull() is None


def test_mouth_follows_loudness(tmp_path):
    s = _open(tmp_path, width=40, height=60, manifest={"mouth": [40, 50, 10, 30]})
    s.push(bytes(1280) + pcm(0.08, amp=0.9))
    s.end()
    frames, _ = _drain(s)
    quiet, loud = frames[0][0], frames[1][0]
    assert frames[0][0].shape == (60, 40, 3) and quiet.dtype == np.uint8
    assert np.array_equal(quiet, face(40, 60))  # silence: the mouth stays shut
    changed = np.argwhere((loud != face(40, 60)).any(axis=2))
    assert changed.size and changed[:, 0].min() >= 40 and changed[:, 0].max() < 50
    assert changed[:, 1].min() >= 10 and changed[:, 1].max() < 30


def test_samples_split_across_pushes_are_not_lost(tmp_path):
    audio = pcm(0.2, amp=0.5)
    whole = _open(tmp_path / "a")
    whole.push(audio)
    whole.end()
    split = _open(tmp_path / "b")
    for i in range(0, len(audio), 333):  # odd pieces cut samples in half
        split.push(audio[i:i + 333])
    split.end()
    a, _ = _drain(whole)
    b, _ = _drain(split)
    assert len(a) == len(b) == 5 and not np.array_equal(a[0][0], face())
    assert all(np.array_equal(x[0], y[0]) for x, y in zip(a, b))


def test_reset_drops_the_utterance_and_end_needs_reset(tmp_path):
    s = _open(tmp_path)
    s.push(pcm(0.5))
    s.end()
    with pytest.raises(_session.EngineFailed):
        s.push(pcm(0.1))
    s.reset()
    assert s.pull() is None
    s.check_render()
    s.close()
    for call in (s.check_render, s.pull, s.reset):
        with pytest.raises(_session.EngineFailed, match="closed"):
            call()
    with pytest.raises(TypeError):
        _open(tmp_path / "c").push("text")


@pytest.mark.parametrize(
    "kw, error, check",
    [
        ({"engine": "solvane2-unified"}, _session.EngineUnavailable, lambda e: "solvane2-unified" in e.detail),
        ({"manifest": {"format": 3}}, _session.AvatarOutdated, lambda e: e.code == "format-3"),
        ({"manifest": {"format": 0}}, _errors.InvalidAvatar, None),
        ({"manifest": {"borrow": "gone.bin"}}, BorrowUnavailable, lambda e: e.kind == "install"),
        ({"manifest": {"image": "../face.npy"}}, _errors.InvalidAvatar, None),
        ({"manifest": {"mouth": [40, 90, 0, 10]}}, _errors.InvalidAvatar, None),
        ({"image": np.zeros((8, 8), np.uint8)}, _errors.InvalidAvatar, None),
        ({"image": np.zeros((8, 8, 3), np.float32)}, _errors.InvalidAvatar, None),
        ({"manifest": {"image": "missing.npy"}}, FileNotFoundError, None),
    ],
)
def test_construction_refusals(tmp_path, kw, error, check):
    with pytest.raises(error) as ei:
        _open(tmp_path, **kw)
    if check:
        assert check(ei.value)
    if hasattr(ei.value, "detail"):
        assert ei.value.detail


def test_damaged_picture_and_non_object_manifest(tmp_path):
    d = make_solvane2(tmp_path, "dir")
    with open(os.path.join(d, "face.npy"), "wb") as fh:
        fh.write(b"not an array")
    with pytest.raises(_errors.InvalidAvatar):
        _session.Session(d, {"engine": "solvane2-light"})
    with pytest.raises(_errors.InvalidAvatar):
        _session.Session(d, ["engine"])


def test_borrow_checks_the_borrowed_file(tmp_path):
    shared = tmp_path / "shared.bin"
    shared.write_bytes(b"base")
    s = _open(tmp_path, manifest={"borrow": str(shared)})
    s.borrow.check()
    shared.unlink()
    with pytest.raises(BorrowUnavailable) as ei:
        s.borrow.check()
    assert ei.value.kind == "install" and ei.value.detail == str(shared)
    assert _open(tmp_path / "x").borrow is None


def test_imx_avatar_unfolds_into_a_working_session(tmp_path):
    from velmoria._dorvik import engine_id_for_path
    from velmoria._offline import unfold_imx

    src = make_solvane2(tmp_path, "imx", engine="solvane2-golden")
    assert engine_id_for_path(src) == "solvane2-golden"
    dest = tmp_path / "unfolded"
    dest.mkdir()
    unfold_imx(src, str(dest))
    with open(dest / "manifest.json", encoding="utf-8") as fh:
        s = _session.Session(str(dest), json.load(fh))
    s.push(pcm(0.4, amp=0.6))
    s.end()
    frames, last = _drain(s)
    assert len(frames) == 10 and last[1] == _session.LS_UTT_IDLE
