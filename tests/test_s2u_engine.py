"""The s2u engine: s2u avatars opened with `velmoria.open()` and rendered to frames and MP4s,
block by block as the audio arrives; its refusals, interruption and determinism."""

import os
import sys

import numpy as np
import pytest

import velmoria._open as op
from tests.cli_fakes import probe, save_wav
from tools import s2u_gen
from tools.signals import speech_like
from velmoria._errors import Failed, InvalidAvatar, NotSupported, _Outdated
from velmoria._s2u import engine as s2u
from velmoria._session import EngineFailed


def pcm16(x):
    return (np.asarray(x) * 32767).astype("<i2").tobytes()


def frames_for(pcm):
    return -(-(len(pcm) // 2) // 640)


# One second of silence, two of speech, one of silence: 100 frames.
SPEECH = pcm16(np.concatenate([np.zeros(16000), speech_like(32000, seed=5), np.zeros(16000)]))


@pytest.fixture(scope="module")
def avatar_dir(tmp_path_factory):
    return s2u_gen.make_avatar(tmp_path_factory.mktemp("s2u_engine") / "avatar", form="dir")


@pytest.fixture(scope="module")
def avatar_file(tmp_path_factory):
    return s2u_gen.make_avatar(tmp_path_factory.mktemp("s2u_engine") / "demo.imx")


@pytest.fixture(scope="module")
def engine(avatar_dir):
    eng = s2u.S2UEngine(avatar_dir)
    yield eng
    eng.close()


@pytest.fixture(scope="module")
def reference(engine):
    """The frames of SPEECH rendered in one piece."""
    return np.stack(list(engine.frames([SPEECH])))


def mouth_open(frames):
    """Dark mouth-interior pixels per frame (the drawn mouth rests as a thin line)."""
    m = frames[:, 300:390, 186:326].astype(int)
    return ((m[..., 0] < 110) & (m[..., 1] < 60)).sum(axis=(1, 2))


def eye_white(frames):
    e = frames[:, 185:235, 150:362].astype(int)
    return ((e[..., 0] > 235) & (e[..., 1] > 235) & (e[..., 2] > 230)).sum(axis=(1, 2))


def test_open_renders_the_avatar_file(avatar_file, cache, reference):
    with op.open(avatar_file) as av:
        assert av._engine_id == "solvane2-unified" and isinstance(av._engine, s2u.S2UEngine)
        frames = list(av.render(SPEECH))
        assert av._render_stats.frames == len(frames) == frames_for(SPEECH) == 100
        assert av._engine.stop_reason == "end-of-audio"
        eng = av._engine
    assert eng._closed
    f = np.stack(frames)
    assert f.shape == (100, 512, 512, 3) and f.dtype == np.uint8
    # The unfolded file renders as its directory does (same pack, identity and seed key).
    np.testing.assert_array_equal(f, reference)
    # The mouth opens while there is speech and rests closed in silence; the eyes blink.
    mo = mouth_open(f)
    assert mo[:20].max() < 300 and mo[80:].max() < 300
    assert (mo[25:75] > 800).sum() >= 10
    ew = eye_white(f)
    assert ew.min() < 0.5 * ew.max()
    assert len(os.listdir(cache / "avatars")) >= 1


def test_mp4_lasts_as_long_as_the_speech(avatar_file, cache, tmp_path):
    pcm = pcm16(speech_like(int(16000 * 1.7), seed=2))
    wav = save_wav(tmp_path / "speech.wav", np.frombuffer(pcm, "<i2"))
    out = tmp_path / "out.mp4"
    with op.open(avatar_file) as av:
        n = av.render(str(wav), out_mp4=out)
    assert n == frames_for(pcm) == 43
    info = probe(out)[0]["video"]
    assert int(info["nb_read_frames"]) == 43 and (info["width"], info["height"]) == (512, 512)
    assert info["r_frame_rate"] == "25/1"


def test_frames_stream_as_the_audio_arrives(engine, reference):
    """Pieces of any size (odd byte counts too) give the frames of the whole clip, and the
    first frames come out long before the last piece is drawn."""
    cuts = [1, 999, 2, 12345, 640, 7]
    drawn = []

    def pieces():
        pos, i = 0, 0
        while pos < len(SPEECH):
            n = cuts[i % len(cuts)]
            drawn.append(pos)
            yield SPEECH[pos : pos + n]
            pos, i = pos + n, i + 1

    out = []
    first_at = None
    for fr in engine.frames(pieces()):
        if first_at is None:
            first_at = drawn[-1]
        out.append(fr)
    np.testing.assert_array_equal(np.stack(out), reference)
    assert first_at < len(SPEECH) // 2


@pytest.mark.parametrize("samples", [0, 1, 639, 640, 641, 640 * 24 + 1, 640 * 29])
def test_frame_count_follows_the_speech(engine, samples):
    pcm = pcm16(speech_like(samples, seed=1)) if samples else b""
    frames = list(engine.frames([pcm]))
    assert len(frames) == -(-samples // 640)
    assert engine.stop_reason == ("end-of-audio" if samples else "no-audio")


def test_seeds_make_the_render_repeatable(avatar_dir, engine, reference):
    again = np.stack(list(engine.frames([SPEECH])))
    np.testing.assert_array_equal(again, reference)
    other = s2u.S2UEngine(avatar_dir, seed="another")
    try:
        diff = np.stack(list(other.frames([SPEECH])))
    finally:
        other.close()
    assert diff.shape == reference.shape and not np.array_equal(diff, reference)


def test_renders_at_the_same_time_are_independent(engine, reference):
    a, b = engine.frames([SPEECH]), engine.frames([SPEECH[:64000], SPEECH[64000:]])
    got_a, got_b = [], []
    for fa, fb in zip(a, b):
        got_a.append(fa)
        got_b.append(fb)
    np.testing.assert_array_equal(np.stack(got_a), reference)
    np.testing.assert_array_equal(np.stack(got_b), reference)


def test_streams_end_with_their_iterators_and_close_ends_them_all(avatar_dir, reference):
    eng = s2u.S2UEngine(avatar_dir)
    gone, kept = eng.frames([SPEECH]), eng.frames([SPEECH])
    assert np.array_equal(next(gone), reference[0]) and np.array_equal(next(kept), reference[0])
    # Closing one stream's iterator ends that stream alone; interrupt() ends none.
    gone.close()
    assert eng.stop_reason == "interrupted"
    eng.interrupt()
    np.testing.assert_array_equal(np.stack([next(kept) for _ in range(29)]), reference[1:30])
    # A new render starts a fresh stream: the same frames as the first render.
    gen = eng.frames([SPEECH])
    np.testing.assert_array_equal(np.stack([next(gen) for _ in range(30)]), reference[:30])
    eng.close()
    for cut in (gen, kept):  # a stream cut short fails rather than end as if whole
        with pytest.raises(EngineFailed, match="^this avatar is closed$"):
            next(cut)
        assert eng.stop_reason == "closed" and list(cut) == []
    with pytest.raises(RuntimeError, match="closed"):
        eng.frames([SPEECH])
    eng.close()


def test_stopping_early_through_open(avatar_file, cache, reference):
    with op.open(avatar_file) as av:
        gen = av.render([SPEECH[:20000], SPEECH[20000:]])
        assert np.array_equal(next(gen), reference[0])
        gen.close()
        assert av._engine.stop_reason == "interrupted"
        np.testing.assert_array_equal(np.stack(list(av.render(SPEECH))), reference)


@pytest.mark.parametrize("pieces", [False, True], ids=["clip", "pieces"])
def test_a_render_whose_avatar_is_closed_under_it_fails(avatar_dir, cache, pieces):
    av = op.open(avatar_dir)
    stats = av._render_stats
    gen = av.render([SPEECH[i:i + 32000] for i in range(0, len(SPEECH), 32000)] if pieces else SPEECH)
    for _ in range(5):
        next(gen)
    av.close()
    with pytest.raises(Failed) as ei:  # never an end as if the render were whole
        next(gen)
    assert str(ei.value) == "this avatar is closed" and ei.value.__cause__ is None
    assert av._render_stats is stats and av._engine.stop_reason == "closed"


def test_a_video_whose_avatar_is_closed_under_it_is_not_written(avatar_dir, cache, tmp_path):
    av = op.open(avatar_dir)

    def pieces():
        yield SPEECH[:64000]
        av.close()  # as another thread might, while the first piece's frames are written
        yield SPEECH[64000:]

    folder = tmp_path / "videos"
    folder.mkdir()
    with pytest.raises(Failed, match="^this avatar is closed$"):
        av.render(pieces(), out_mp4=folder / "out.mp4")
    assert os.listdir(folder) == []  # neither the video nor its temporary


@pytest.mark.parametrize(
    "pack, identity",
    [({"flow": False}, {}), ({}, {"variant": "empty_optional"}), ({}, {"variant": "projected_bank"})],
    ids=["no-flow", "uncalibrated-eyes", "projected-bank"],
)
def test_other_packs_and_identities_render(tmp_path, pack, identity):
    d = s2u_gen.make_avatar(tmp_path / "a", form="dir", pack=pack, identity=identity)
    eng = s2u.S2UEngine(d)
    pcm = SPEECH[: 2 * 16000 * 2]
    a = np.stack(list(eng.frames([pcm])))
    b = np.stack(list(eng.frames([pcm[:30001], pcm[30001:]])))
    eng.close()
    assert a.shape == (frames_for(pcm), 512, 512, 3)
    np.testing.assert_array_equal(a, b)


def _broken(tmp_path, **kw):
    return s2u_gen.make_avatar(tmp_path / "bad", form="dir", **kw)


@pytest.mark.parametrize(
    "kw, message, cause",
    [
        ({"manifest": {"pack": "nowhere"}}, "model pack", FileNotFoundError),
        ({"pack": {"variant": "missing_graph"}}, "model pack", KeyError),
        ({"pack": {"variant": "eye_path_c0"}}, "model pack", ValueError),
        ({"pack": {"variant": "bad_e3fit"}}, "model pack", KeyError),
        ({"pack": {"renderer": False}}, "its graph 'motion' does not load", FileNotFoundError),
        ({"identity": {"variant": "missing_member"}}, "identity", KeyError),
        ({"identity": {"variant": "object_member"}}, "identity", ValueError),
        ({"identity": {"variant": "flat_source"}}, "identity", ValueError),
        ({"identity": {"members": {"bank_key": np.zeros((9, 2))}}}, "does not render", ValueError),
        ({"manifest": {"identity": "../identity.npz"}}, "not inside the avatar", None),
        ({"manifest": {"pack": "/etc"}}, "not inside the avatar", None),
        ({"manifest": {"seed": [1]}}, "'seed'", None),
        ({"manifest": {"format": "1"}}, "'format'", None),
        ({"manifest": {"engine": "solvane2-light"}}, "not a solvane2-unified avatar", None),
    ],
)
def test_broken_avatars_are_refused(tmp_path, kw, message, cause):
    with pytest.raises(s2u.S2UInvalid, match=message) as ei:
        s2u.S2UEngine(_broken(tmp_path, **kw))
    if cause is None:
        assert ei.value.__cause__ is None
    else:
        assert isinstance(ei.value.__cause__, cause)


def test_refusals_through_open(tmp_path, cache):
    d = _broken(tmp_path, pack={"variant": "missing_graph"})
    with pytest.raises(InvalidAvatar) as ei:
        op.open(d)
    assert type(ei.value) is InvalidAvatar
    assert str(ei.value) == "that s2u avatar's model pack cannot be used"
    assert ei.value.detail == "KeyError('lite')"
    assert ei.value.__cause__ is None and ei.value.__suppress_context__

    newer = s2u_gen.make_avatar(tmp_path / "newer.imx", manifest={"format": 2})
    with pytest.raises(_Outdated) as ei:
        op.open(newer)
    assert ei.value.code == "format-2" and "newer velmoria" in str(ei.value)


@pytest.mark.parametrize("module", ["onnxruntime", "cv2", "velmoria._s2u._native"])
def test_missing_dependency_is_not_supported(avatar_dir, cache, monkeypatch, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(s2u.S2UUnavailable) as ei:
        s2u.S2UEngine(avatar_dir)
    assert isinstance(ei.value.__cause__, ImportError)
    with pytest.raises(NotSupported) as ei:
        op.open(avatar_dir)
    assert str(ei.value) == "the s2u engine is not available in this installation"
    assert module in ei.value.detail


def test_failure_inside_a_render_is_failed(engine, avatar_dir, cache):
    def pieces():
        yield SPEECH[:40000]
        raise OSError("the microphone went away")

    with op.open(avatar_dir) as av:
        with pytest.raises(Failed, match="the render stopped") as ei:
            list(av.render(pieces()))
        assert isinstance(ei.value.detail, OSError) and av._engine.stop_reason == "interrupted"
