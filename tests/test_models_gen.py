"""The generated test models load in the real LiteRT runtime and behave as the host needs."""

import numpy as np
import pytest

from tools import litert_gen as G

Interpreter = pytest.importorskip("ai_edge_litert.interpreter").Interpreter

IO = {
    "enc": ({"args_0": (1, 35200)}, (1, 44, 16)),
    "tok14": ({"args_0": (1, 44, 16)}, (14, 16, 384)),
    "step": ({"args_0": (1, 16, 16, 90, 52), "args_1": (1, 16, 384)}, (1, 16, 90, 52)),
    "dec16": ({"args_0": (16, 36, 90, 52)}, (16, 3, 720, 416)),
    "dec8": ({"args_0": (8, 36, 90, 52)}, (8, 3, 720, 416)),
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("models")
    out = {
        "field": G.write_combined(d / "combined.tflite"),
        "face": G.write_combined(d / "face.tflite", face=True),
    }
    out["shared"], out["identity"] = G.write_split(d / "shared-enc.tflite", d / "identity.tflite", face=True)
    return out


def runners(path, threads=2):
    it = Interpreter(model_path=str(path), num_threads=threads)
    it.allocate_tensors()
    names = list(it.get_signature_list())
    return it, {n: it.get_signature_runner(n) for n in names}


def speech(loud, n=35200, seed=0):
    """A voiced signal whose loudness follows `loud` (a scalar or a per-sample envelope)."""
    t = np.arange(n) / 16000.0
    r = np.random.default_rng(seed)
    sig = np.sin(2 * np.pi * 180 * t) + 0.5 * np.sin(2 * np.pi * 530 * t) + 0.1 * r.standard_normal(n)
    return (np.asarray(loud) * sig).astype(np.float32).reshape(1, n)


@pytest.mark.parametrize("kind", ["field", "face", "identity"])
def test_signatures_names_and_shapes(files, kind):
    _, rs = runners(files[kind])
    assert sorted(rs) == sorted(G.SIGS)
    for sig, (ins, out) in IO.items():
        got = {k: tuple(v["shape"]) for k, v in rs[sig].get_input_details().items()}
        assert got == ins, sig
        assert {k: tuple(v["shape"]) for k, v in rs[sig].get_output_details().items()} == {"output_0": out}
        assert all(v["dtype"] == np.float32 for v in rs[sig].get_input_details().values())


def test_split_encoders_differ_but_share_the_energy_column(files):
    _, shared = runners(files["shared"])
    _, ident = runners(files["identity"])
    assert list(shared) == ["enc"]
    x = speech(0.3)
    a, b = shared["enc"](args_0=x)["output_0"], ident["enc"](args_0=x)["output_0"]
    assert not np.allclose(a[..., 1:], b[..., 1:], atol=1e-3)
    np.testing.assert_allclose(a[..., 0], b[..., 0], rtol=1e-6)
    np.testing.assert_allclose(a[0, :, 0], np.sqrt(np.mean(x.reshape(44, 800) ** 2, axis=1)), rtol=1e-4)


@pytest.mark.parametrize(
    "names, rank, expect",
    [
        (("args_0", "args_1"), 5, {"args_0": 5, "args_1": 3}),
        (("args_1", "args_0"), 5, {"args_0": 3, "args_1": 5}),
        (("args_0", "args_1"), 4, {"args_0": 4, "args_1": 3}),
        (("latent_hist", "args_0"), 5, {"args_0": 3, "latent_hist": 5}),
    ],
)
def test_step_input_conventions_compute_the_same_latent(tmp_path, names, rank, expect):
    p = G.write_combined(tmp_path / "m.tflite", sigs=("step",), step_names=names, step_hist_rank=rank)
    _, rs = runners(p)
    details = rs["step"].get_input_details()
    assert {k: len(v["shape"]) for k, v in details.items()} == expect
    assert list(details) == sorted(expect)  # the runtime lists inputs by name
    r = np.random.default_rng(1)
    hist = r.standard_normal((1, 16, 16, 90, 52)).astype(np.float32)
    tok = r.standard_normal((1, 16, 384)).astype(np.float32)
    # The history always arrives 5-dimensional; a 4-dimensional input is resized to it.
    out = rs["step"](**{names[0]: hist, names[1]: tok})["output_0"].reshape(16, 4680)
    h = hist.reshape(16, 16, 4680)
    # Channel 0 smooths the energy carried by token row 0.
    np.testing.assert_allclose(out[0], 0.25 * h[0, -1] + 0.75 * tok[0, 0].mean(), rtol=1e-4, atol=1e-5)


def test_chain_outputs_follow_their_inputs(files):
    _, rs = runners(files["field"])
    enc = lambda x: rs["enc"](args_0=x)["output_0"]
    f1, f2 = enc(speech(0.2)), enc(speech(0.2, seed=1))
    assert not np.allclose(f1, f2)
    t1, t2 = rs["tok14"](args_0=f1)["output_0"], rs["tok14"](args_0=f2)["output_0"]
    assert not np.allclose(t1, t2)
    # Token t covers its own stretch of the window: a burst at the end moves the last tokens only.
    env = np.zeros(35200, np.float32)
    env[-2400:] = 1.0
    tb = rs["tok14"](args_0=enc(speech(env)))["output_0"]
    assert tb[13, 0].mean() > 0.3 and np.abs(tb[:12, 0]).max() < 1e-6

    canon = G.canon_latent(0).reshape(16, 1, 4680)
    hist = np.ascontiguousarray(np.broadcast_to(canon, (16, 16, 4680))).reshape(1, 16, 16, 90, 52)
    step = lambda h, t: rs["step"](args_0=h, args_1=t.reshape(1, 16, 384))["output_0"]
    base = step(hist, t1[0])
    assert np.isfinite(base).all()
    older = hist.copy()
    older[0, :, 0] += 1.0  # only the oldest slot changes: the step looks at the whole history
    assert not np.allclose(step(older, t1[0]), base)
    assert not np.allclose(step(hist, t1[5]), base)


def test_field_decoder_range_and_every_plane_matters(files):
    _, rs = runners(files["field"])
    r = np.random.default_rng(2)
    lat = G.canon_latent(3).reshape(16, 90, 52)
    row = np.zeros((36, 90, 52), np.float32)
    row[:16], row[16:32], row[33] = lat, lat, 1.0
    x = np.repeat(row[None], 8, axis=0)
    ref = rs["dec8"](args_0=x)["output_0"][0]
    assert ref.dtype == np.float32 and ref.min() >= 0.0 and ref.max() <= 1.0
    changed = []
    for planes, out in _each_plane_pushed(rs["dec8"], x, r):
        changed += [np.abs(out[k] - ref).max() > 1e-3 for k in range(len(planes))]
        if len(planes) < 8:  # untouched rows decode exactly like the reference
            np.testing.assert_array_equal(out[len(planes)], ref)
    assert changed == [True] * 36
    # dec16 and dec8 decode a row the same way.
    x16 = np.concatenate([x, x])
    np.testing.assert_allclose(rs["dec16"](args_0=x16)["output_0"][9], ref, atol=1e-6)
    # A different latent gives a visibly different frame.
    other = x.copy()
    other[:, :32] = np.concatenate([G.canon_latent(4).reshape(16, 90, 52)] * 2)
    assert np.abs(rs["dec8"](args_0=other)["output_0"][0] - ref).mean() > 2 / 255


def _each_plane_pushed(dec8, x, r):
    """Decode the batch ``x`` with one input plane pushed up per row, eight planes at a time:
    yields the planes pushed (row k pushes plane ``planes[k]``) and the decoded batch."""
    for first in range(0, 36, 8):
        xs = x.copy()
        planes = list(range(first, min(first + 8, 36)))
        for k, p in enumerate(planes):
            xs[k, p] += 0.5 + r.random((90, 52)).astype(np.float32)
        out = dec8(args_0=xs)["output_0"]
        assert out.min() >= 0.0 and out.max() <= 1.0
        yield planes, out


def test_face_decoder_moves_only_the_mouth(files):
    """The face reads the mouth energy (plane means of channels 0 and 16) and the phase; the other
    planes leave the picture as it is, and above the mouth nothing ever changes."""
    _, rs = runners(files["face"])
    r = np.random.default_rng(2)
    lat = G.canon_latent(3).reshape(16, 90, 52)
    row = np.zeros((36, 90, 52), np.float32)
    row[:16], row[16:32], row[33] = lat, lat, 1.0
    row[16] += 0.3  # the previous energy differs from the current one, so the phase weighs
    x = np.repeat(row[None], 8, axis=0)
    ref = rs["dec8"](args_0=x)["output_0"][0]
    assert ref.dtype == np.float32 and ref.min() >= 0.0 and ref.max() <= 1.0
    top = G.MOUTH_BOX[0] - 32
    changed = []
    for planes, out in _each_plane_pushed(rs["dec8"], x, r):
        assert np.abs(out[:, :, :top] - ref[:, :top]).max() < 1e-6
        changed += [np.abs(out[k] - ref).max() > 1e-3 for k in range(len(planes))]
    reads = {0, 16, 32, 33, 34, 35}
    assert changed == [p in reads for p in range(36)]
    # Each phase weighs the two energies its own way.
    phases = np.repeat(row[None], 4, axis=0)
    phases[:, 32:] = np.eye(4, dtype=np.float32)[:, :, None, None]
    mouths = [_mouth_darkness(f) for f in rs["dec8"](args_0=np.concatenate([phases, phases]))["output_0"][:4]]
    assert mouths[0] > mouths[1] > mouths[2] > mouths[3]
    # dec16 and dec8 decode a row the same way.
    np.testing.assert_allclose(rs["dec16"](args_0=np.concatenate([x, x]))["output_0"][9], ref, atol=1e-6)


def _mouth_darkness(frame):
    y0, y1, x0, x1 = G.MOUTH_BOX
    return 1.0 - frame[:, y0:y1, x0:x1].mean()


def test_face_mouth_opens_with_loud_speech(files):
    """Energy flows enc -> tok14 -> step -> decoder: louder speech opens the mouth wider."""
    _, rs = runners(files["face"])
    canon = G.canon_latent(0).reshape(16, 1, 4680)

    def frame_for(loud):
        feats = rs["enc"](args_0=speech(3.0 * loud))["output_0"]  # the host's gain of 3
        toks = rs["tok14"](args_0=feats)["output_0"]
        hist = np.ascontiguousarray(np.broadcast_to(canon, (16, 16, 4680))).reshape(1, 16, 16, 90, 52)
        for j in range(6):
            lat = rs["step"](args_0=hist, args_1=toks[j].reshape(1, 16, 384))["output_0"]
            hist[0, :, :-1] = hist[0, :, 1:].copy()
            hist[0, :, -1] = lat[0]
        row = np.zeros((8, 36, 90, 52), np.float32)
        row[:, :16], row[:, 16:32], row[:, 35] = hist[0, :, -1], hist[0, :, -2], 1.0
        return rs["dec8"](args_0=row)["output_0"][0]

    silent, quiet, loud = (frame_for(v) for v in (0.0, 0.03, 0.15))
    d = [_mouth_darkness(f) for f in (silent, quiet, loud)]
    assert d[0] < d[1] < d[2] and d[2] - d[0] > 0.15
    # Above the mouth the picture stays as it is.
    top = G.MOUTH_BOX[0] - 32
    assert np.abs(silent[:, :top] - loud[:, :top]).max() < 1e-6
    # A face: dark pupils in skin, the skin warmer (redder) than the background.
    r, _, b = silent
    assert silent[:, 296, 152].max() < 0.25 and silent[:, 296, 264].max() < 0.25
    assert r[340, 208] > b[340, 208] + 0.1 and b[20, 20] > r[20, 20]


def test_signature_subsets_variants_and_canon(tmp_path, files):
    p = G.write_combined(tmp_path / "m.tflite", sigs=("enc", "tok14", "step", "dec16", "extra"))
    _, rs = runners(p)
    assert sorted(rs) == ["dec16", "enc", "extra", "step", "tok14"]
    # The int8-decoder stand-in has all five and decodes to other colours than the float model.
    _, q8 = runners(G.write_int8_variant(tmp_path / "q.tflite", face=True))
    _, fl = runners(files["face"])
    assert sorted(q8) == sorted(G.SIGS)
    x = np.zeros((8, 36, 90, 52), np.float32)
    x[:, 35] = 1.0
    a, b = q8["dec8"](args_0=x)["output_0"][0], fl["dec8"](args_0=x)["output_0"][0]
    assert np.abs(a - b).mean() > 3 / 255
    # The two differ by one steady colour, whatever the latents say.
    x[:, 0] += 1.0
    a2, b2 = q8["dec8"](args_0=x)["output_0"][0], fl["dec8"](args_0=x)["output_0"][0]
    np.testing.assert_allclose((a2 - b2)[:, :200].mean(axis=(1, 2)), (a - b)[:, :200].mean(axis=(1, 2)), atol=1e-6)
    c = G.canon_latent(0)
    assert c.shape == (74880,) and c.dtype == np.float32
    np.testing.assert_array_equal(c, G.canon_latent(0))
    assert not np.allclose(c, G.canon_latent(1))
