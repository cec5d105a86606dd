"""LitertChain over the real LiteRT runtime and generated models: construction, signatures,
step inputs, latent history, encoder input and the decoder batch plans."""

import os
import pathlib
import shutil

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

from tools import litert_gen
from velmoria._mirovex2 import _reelhost as R
from velmoria._mirovex2._host import bundle as _bundle

LC, CTX, LH, LW, PLANE = R.LC, R.CTX, R.LH, R.LW, R.PLANE
NEED = "); need combined_litert.tflite OR shared-enc.tflite + identity.tflite"


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("chain_models")


@pytest.fixture(scope="module")
def combined(model_dir):
    return litert_gen.write_combined(str(model_dir / "combined_litert.tflite"))


@pytest.fixture(scope="module")
def chain(combined):
    return R.LitertChain([combined], litert_gen.canon_latent(), 1)


@pytest.fixture
def staged(monkeypatch):
    """A private staging list, so that the chain's release is observable."""
    lst = []
    monkeypatch.setattr(_bundle, "_STAGED", lst)
    return lst


def _stage_copy(src, tmp_path, staged):
    dst = str(tmp_path / ("stage_" + os.path.basename(src)))
    shutil.copyfile(src, dst)
    staged.append(dst)
    return dst


@pytest.mark.parametrize("form", [str, pathlib.Path, os.fsencode])
def test_single_path_loads_one_interpreter_and_releases_its_staged_copy(form, combined, tmp_path, staged):
    copy = _stage_copy(combined, tmp_path, staged)
    canon = litert_gen.canon_latent().reshape(LC, LH, LW)
    ch = R.LitertChain(form(copy), canon, 1)
    assert len(ch._its) == 1
    assert not os.path.exists(copy) and staged == []
    for name in ("enc", "tok", "step", "dec16", "dec8"):
        assert callable(getattr(ch, name))
    # The canon latent is the chain's own copy.
    canon[:] = 7.0
    assert ch.canon.shape == (LC, PLANE) and ch.canon.dtype == np.float32
    np.testing.assert_array_equal(ch.canon.ravel(), litert_gen.canon_latent())


@pytest.mark.parametrize(
    "sigs, missing, have",
    [
        (("enc", "tok14", "step", "dec16"), "['dec8']", "['dec16', 'enc', 'step', 'tok14']"),
        (("enc", "tok14", "dec16", "extra"), "['step', 'dec8']", "['dec16', 'enc', 'extra', 'tok14']"),
        (None, "['enc', 'tok14', 'step', 'dec16', 'dec8']", "[]"),
    ],
)
def test_missing_signatures_message_after_staged_copies_are_gone(sigs, missing, have, tmp_path, staged):
    if sigs is None:
        paths, listed = [], "[]"
    else:
        src = litert_gen.write_combined(str(tmp_path / "partial.tflite"), sigs=sigs)
        paths = [_stage_copy(src, tmp_path, staged)]
        listed = "['" + paths[0] + "']"
    with pytest.raises(RuntimeError) as ei:
        R.LitertChain(paths, litert_gen.canon_latent(), 1)
    assert str(ei.value) == (
        "LiteRT chain missing signature(s) " + missing + " across " + listed + " (have " + have + NEED)
    assert staged == [] and not any(os.path.exists(p) for p in paths)


def _enc_out(path, x):
    it = Interpreter(model_path=path, num_threads=1)
    it.allocate_tensors()
    return it.get_signature_runner("enc")(args_0=x)["output_0"]


@pytest.mark.parametrize("shared_first", [True, False])
def test_first_file_offering_a_signature_supplies_it(shared_first, tmp_path):
    shared, ident = litert_gen.write_split(str(tmp_path / "shared-enc.tflite"), str(tmp_path / "identity.tflite"))
    paths = [shared, ident] if shared_first else [ident, shared]
    ch = R.LitertChain(paths, litert_gen.canon_latent(), 1)
    assert len(ch._its) == 2
    x = (np.sin(np.arange(R.TEMPO_SAMPLES, dtype=np.float32) / 7.0) * 0.4).astype(np.float32)
    got = ch.run_enc(x)
    want = _enc_out(paths[0], x.reshape(1, -1))
    other = _enc_out(paths[1], x.reshape(1, -1))
    assert not np.array_equal(want, other)
    np.testing.assert_array_equal(got, want)
    # The rest of the chain runs from the identity model.
    assert ch.run_tok(got).shape == (14, R.NA, R.CA)


@pytest.mark.parametrize(
    "names, rank, hist_key, atok_key",
    [
        (("args_0", "args_1"), 5, "args_0", "args_1"),
        (("args_1", "args_0"), 5, "args_1", "args_0"),
        (("args_0", "args_1"), 4, "args_0", "args_1"),
        (("history", "args_0"), 5, "history", "args_0"),
    ],
)
def test_step_input_names(names, rank, hist_key, atok_key, tmp_path):
    p = litert_gen.write_combined(str(tmp_path / "m.tflite"), step_names=names, step_hist_rank=rank)
    ch = R.LitertChain(p, litert_gen.canon_latent(), 1)
    assert (ch._hist_key, ch._atok_key) == (hist_key, atok_key)
    if rank == 5:
        # The history really reaches the history input: a changed newest slot changes the latent.
        h = ch.new_hist()
        tok = np.full((R.NA, R.CA), 0.25, np.float32)
        a = ch.run_step(h, tok)
        ch.shift_hist(h, np.ones(LC * PLANE, np.float32))
        b = ch.run_step(h, tok)
        assert a.shape == (LC, LH, LW) and not np.array_equal(a, b)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_history_starts_from_canon_and_shifts_oldest_out(chain, dtype):
    canon = chain.canon.reshape(LC, LH, LW)
    h = chain.new_hist().astype(dtype)
    h2 = chain.new_hist()
    assert h2.shape == (1, LC, CTX, LH, LW) and h2.flags.c_contiguous
    assert not np.shares_memory(h2, chain.new_hist())
    for t in range(CTX):
        np.testing.assert_array_equal(h[0, :, t], canon)
    lats = [np.full((LC, LH, LW), i + 1, np.float32) + np.arange(LC, dtype=np.float32)[:, None, None]
            for i in range(CTX)]
    chain.shift_hist(h, lats[0].ravel())
    for t in range(CTX - 1):
        np.testing.assert_array_equal(h[0, :, t], canon)
    np.testing.assert_array_equal(h[0, :, CTX - 1], lats[0])
    for lat in lats[1:]:
        chain.shift_hist(h, lat)
    for t in range(CTX):
        np.testing.assert_array_equal(h[0, :, t], lats[t])
    with pytest.raises(ValueError):
        chain.shift_hist(h, np.zeros(LC * PLANE - 1, np.float32))


def test_encoder_input_length_checked_before_any_run(chain, monkeypatch):
    calls = []
    monkeypatch.setattr(chain, "enc", lambda **kw: calls.append(kw))
    with pytest.raises(ValueError):
        chain.run_enc(np.zeros(R.TEMPO_SAMPLES - 1, np.float32))
    assert calls == []


class _Spy:
    """Records the batches a decoder runner is given and can alter what it returns."""

    def __init__(self, runner, b, log, alter=None):
        self.runner, self.b, self.log, self.alter = runner, b, log, alter

    def __call__(self, **kw):
        buf = kw["args_0"]
        self.log.append((self.b, buf))
        out = self.runner(**kw)
        if self.alter:
            out = dict(out, output_0=self.alter(out["output_0"]))
        return out


@pytest.fixture(scope="module")
def rows32():
    rng = np.random.default_rng(5)
    return rng.uniform(-1.0, 1.0, (32, 36, LH, LW)).astype(np.float32)


@pytest.fixture(scope="module")
def ref_frames(chain, rows32):
    """Frame k decoded alone (first row of an 8-batch), independent of any batch plan."""
    out = []
    for k in range(32):
        buf = np.zeros((8, 36, LH, LW), np.float32)
        buf[0] = rows32[k]
        out.append(np.array(chain.dec8(args_0=buf)["output_0"][0]))
    return out


@pytest.mark.parametrize(
    "n, plan",
    [
        (0, []),
        (8, [(8, 8)]),
        (9, [(16, 9)]),
        (17, [(16, 16), (8, 1)]),
        (21, [(16, 16), (8, 5)]),
        (32, [(16, 16), (16, 16)]),
    ],
)
def test_decoder_batch_plan(n, plan, chain, rows32, ref_frames, monkeypatch):
    log = []
    monkeypatch.setattr(chain, "dec16", _Spy(chain.dec16, 16, log))
    monkeypatch.setattr(chain, "dec8", _Spy(chain.dec8, 8, log))
    xs = rows32[:n]
    frames = chain.run_dec_frames(xs, n)
    assert [(b, len(buf)) for b, buf in log] == [(b, b) for b, _ in plan]
    done = 0
    for (b, buf), (_, take) in zip(log, plan):
        np.testing.assert_array_equal(buf[:take], xs[done:done + take])
        assert not buf[take:].any()
        # A full batch of C-contiguous float32 rows goes to the runtime without a copy.
        assert np.shares_memory(buf, xs) == (take == b)
        done += take
    assert len(frames) == n
    for k, f in enumerate(frames):
        assert f.shape == (3, R.FH, R.FW) and f.dtype == np.float32 and f.flags.writeable
        np.testing.assert_allclose(f, ref_frames[k], rtol=0, atol=1e-6)
    batch = chain.run_dec_batch(xs, n)
    assert batch.shape == (n, 3, R.FH, R.FW) and batch.dtype == np.float32
    for k in range(n):
        np.testing.assert_array_equal(batch[k], frames[k])


@pytest.mark.parametrize(
    "alter",
    [
        pytest.param(lambda a: np.lib.stride_tricks.as_strided(a, writeable=False), id="read-only"),
        pytest.param(lambda a: a[...], id="view"),
        pytest.param(lambda a: a.astype(np.float64), id="float64"),
    ],
)
def test_decoded_frames_are_owned_writable_float32(alter, chain, rows32, monkeypatch):
    kept = []

    def keep(a):
        b = alter(a)
        kept.append(b)
        return b

    monkeypatch.setattr(chain, "dec8", _Spy(chain.dec8, 8, [], keep))
    frames = chain.run_dec_frames(rows32[:3], 3)
    before = np.array(kept[0][:3], dtype=np.float32)
    for f in frames:
        assert f.dtype == np.float32 and f.flags.writeable
        assert not np.shares_memory(f, kept[0])
        f[...] = -1.0
    np.testing.assert_array_equal(kept[0][:3], before)


def test_decoder_refuses_fewer_rows_than_asked(chain):
    with pytest.raises(ValueError):
        chain.run_dec_frames(np.zeros((3, 36, LH, LW), np.float32), 4)
