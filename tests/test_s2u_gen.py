"""The s2u pack and identity generator: files, graph interfaces, every input reaching an output,
determinism, and pictures and arrays that fit together."""

import json
import os

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from tools import s2u_gen
from velmoria._s2u.host import E3Params

F32, I64, BOOL = "tensor(float)", "tensor(int64)", "tensor(bool)"
W4 = s2u_gen.DET_WINDOW * 4

# name -> ([(input, type, shape)], [(output, type, shape)]), dynamic axes as ORT reports them.
IO = {
    "enc_trunk": ([("audio", F32, [1, 32000])], [("feats", F32, [1, 640, 400])]),
    "enc_head": ([("x", F32, ["B", 640])], [("emb", F32, ["B", 12, 768])]),
    "det": ([("feat", F32, [1, W4, 3, 768]), ("hist", F32, [1, s2u_gen.DET_WINDOW, 4 * 69]),
             ("valid", BOOL, [1, s2u_gen.DET_WINDOW]), ("tokv", BOOL, [1, s2u_gen.DET_WINDOW]),
             ("idv", F32, [1, 126])],
            [("rows", F32, [1, 4, 15]), ("h", F32, [1, 16])]),
    "det_flow": ([("h", F32, [1, 16]), ("x0", F32, [1, s2u_gen.FLOW_D])], [("flow", F32, [1, 4, 6])]),
    "head_ctx": ([("f", F32, [1, 1, 4, 3, 768]), ("hh", F32, [1, 1, 16]), ("shist", F32, [1, 1, 8, 3]),
                  ("fhist", F32, [1, 1, 8, 3]), ("lprev", F32, [1, 1]), ("tok", I64, [1, 1]),
                  ("idt", F32, [1, 129]), ("hid", F32, [1, 16]), ("pose_deg", F32, [1, 3]),
                  ("k0", F32, [1])],
                 [("g", F32, [1, 22]), ("hid_out", F32, [1, 16]), ("pr", F32, [1, 8])]),
    "head_draw": ([("g", F32, [1, 22]), ("code", I64, [1]), ("u", F32, [1]), ("x0", F32, [1, 10]),
                   ("lpn", F32, [1])],
                  [("dfa", F32, [1, 2, 3]), ("dsl", F32, [1, 1, 3]), ("lk", F32, [1, 1])]),
    "motion": ([("f32", F32, [1, 4, 16, 16]), ("x_s", F32, [1, 21, 3]), ("x_d", F32, ["n", 21, 3]),
                ("bf32", F32, ["n", 8]), ("xk", F32, ["n", 21, 3])],
               [("grid64", F32, ["n", 64, 64, 2]), ("occ", F32, ["n", 1, 64, 64]), ("z", F32, ["n", 8]),
                ("y0", F32, ["n", 4]), ("gm64", F32, ["n", 64, 64, 2])]),
    "lite": ([("wrgb", F32, ["n", 3, 512, 512]), ("grid64", F32, ["n", 64, 64, 2]),
              ("occ", F32, ["n", 1, 64, 64]), ("y0", F32, ["n", 4]), ("z", F32, ["n", 8]),
              ("f128", F32, [1, 4, 8, 8])],
             [("o", F32, ["n", 3, 512, 512])]),
}


def _session(root, name):
    return ort.InferenceSession(os.path.join(root, s2u_gen.GRAPHS[name]), providers=["CPUExecutionProvider"])


def test_pack_directory(s2u_pack):
    names = sorted(os.listdir(s2u_pack))
    assert names == sorted(["host.json", "host.npz", "e3fit.json"] + list(s2u_gen.GRAPHS.values()))
    with open(os.path.join(s2u_pack, "host.json")) as fh:
        hj = json.load(fh)
    assert set(hj["graphs"]) == set(s2u_gen.GRAPHS)
    assert hj["head"] == s2u_gen.HEAD and hj["R"] == hj["trunk_crop_r"] == 5
    with np.load(os.path.join(s2u_pack, "host.npz"), allow_pickle=False) as z:
        arrays = {k: z[k] for k in z.files}
    assert len(arrays["EYE4"]) == 12 and arrays["c"][0] == 0 and not arrays["d"][0].any()
    assert len(arrays["P"]) == s2u_gen.N_LEVELS and (np.diff(arrays["P"]) > 0).all()
    assert not set(arrays["det_dims"]) & set(arrays["det_flow_dims"])
    assert set(arrays["det_dims"]) | set(arrays["det_flow_dims"]) <= set(arrays["DRIVEN"])
    with open(os.path.join(s2u_pack, "e3fit.json")) as fh:
        E3Params(json.load(fh), hj["e3_cal"])


def test_graphs_without_flow_and_renderer(tmp_path):
    root = s2u_gen.make_pack(tmp_path / "p", flow=False, renderer=False)
    assert not any(os.path.exists(os.path.join(root, s2u_gen.GRAPHS[g])) for g in ("det_flow", "motion", "lite"))
    with open(os.path.join(root, "host.json")) as fh:
        graphs = json.load(fh)["graphs"]
    assert "motion" in graphs and "lite" in graphs and "det_flow" not in graphs
    with np.load(os.path.join(root, "host.npz")) as z:
        assert z["det_flow_dims"].size == 0 and len(z["det_dims"]) == 21
    det = _session(root, "det")
    assert det.get_outputs()[0].shape == [1, 4, 21]


@pytest.mark.parametrize("name", list(IO))
def test_graph_interface(s2u_pack, name):
    onnx.checker.check_model(onnx.load(os.path.join(s2u_pack, s2u_gen.GRAPHS[name])), full_check=True)
    s = _session(s2u_pack, name)
    ins, outs = IO[name]
    assert [(i.name, i.type, i.shape) for i in s.get_inputs()] == ins
    assert [(o.name, o.type, o.shape) for o in s.get_outputs()] == outs


def _feeds(name, n=2, seed=0):
    rng = np.random.default_rng(seed)
    out = {}
    for iname, typ, shape in IO[name][0]:
        shape = [n if isinstance(d, str) else d for d in shape]
        if typ == F32:
            out[iname] = (rng.standard_normal(shape) * 0.3).astype(np.float32)
        elif typ == BOOL:
            out[iname] = rng.random(shape) < 0.5
        else:
            out[iname] = rng.integers(0, 8, shape).astype(np.int64)
    if name == "head_draw":
        out["u"] = rng.random(1).astype(np.float32)
    return out


def _changed(name, v):
    if v.dtype == np.bool_:
        return ~v
    if v.dtype == np.int64:
        return (v + 3) % 8
    return v + np.float32(0.5)


@pytest.mark.parametrize("name", list(IO))
def test_every_input_reaches_an_output(s2u_pack, name):
    s = _session(s2u_pack, name)
    feeds = _feeds(name)
    base = s.run(None, feeds)
    for o, (_, _, shape) in zip(base, IO[name][1]):
        assert np.isfinite(o).all()
        assert [d for d in o.shape] == [2 if isinstance(d, str) else d for d in shape]
    for iname in feeds:
        moved = s.run(None, dict(feeds, **{iname: _changed(name, feeds[iname])}))
        assert any(not np.array_equal(a, b) for a, b in zip(base, moved)), iname


def test_head_context_probabilities_and_lite_range(s2u_pack):
    pr = _session(s2u_pack, "head_ctx").run(["pr"], _feeds("head_ctx"))[0]
    assert (pr > 0).all() and pr.sum() == pytest.approx(1.0, abs=1e-5)
    feeds = _feeds("lite")
    feeds["wrgb"] = feeds["wrgb"] * 10
    o = _session(s2u_pack, "lite").run(None, feeds)[0]
    assert o.min() >= -1.0 and o.max() <= 1.0


def test_motion_grid_is_the_canvas_when_nothing_moves(s2u_pack, s2u_identity):
    with np.load(s2u_identity) as z:
        ident = {k: z[k] for k in z.files}
    kp = ident["x_s_t"]
    n = 2
    grid, occ, z_, y0, gm = _session(s2u_pack, "motion").run(None, {
        "f32": ident["g_f32"], "x_s": kp, "x_d": np.repeat(kp, n, 0), "bf32": ident["b_f32"][:n],
        "xk": np.repeat(kp, n, 0)})
    cen = (np.arange(64) * 2 + 1) / 64 - 1.0
    np.testing.assert_allclose(grid[0, 5, :, 0], cen, atol=1e-6)
    np.testing.assert_allclose(grid[1, :, 9, 1], cen, atol=1e-6)
    np.testing.assert_array_equal(grid, gm)
    # Moving the lower lip down pulls the canvas point under the new lip position up to it.
    xd = np.repeat(kp, n, 0).copy()
    xd[:, 19, 1] += 0.06
    grid2 = _session(s2u_pack, "motion").run(["grid64"], {
        "f32": ident["g_f32"], "x_s": kp, "x_d": xd, "bf32": ident["b_f32"][:n], "xk": np.repeat(kp, n, 0)})[0]
    lip = xd[0, 19, :2]
    j, i = int((lip[0] + 1) * 32), int((lip[1] + 1) * 32)
    assert grid2[0, i, j, 1] < grid[0, i, j, 1] - 0.03


def test_loudness_reaches_the_features(s2u_pack):
    trunk, head = _session(s2u_pack, "enc_trunk"), _session(s2u_pack, "enc_head")
    t = np.arange(32000) / 16000
    w = np.where(t < 1.0, 0.0, np.sin(2 * np.pi * 200 * t)).astype(np.float32)
    w = (w - w.mean()) / w.std()
    tr = trunk.run(None, {"audio": w[None]})[0][0]
    emb = head.run(None, {"x": np.ascontiguousarray(tr[:, [100, 300]].T)})[0]
    quiet, loud = emb[0, :, 0], emb[1, :, 0]
    assert (loud > quiet + 0.5).all()


def test_generation_is_deterministic(tmp_path):
    a = s2u_gen.make_pack(tmp_path / "a")
    b = s2u_gen.make_pack(tmp_path / "b")
    for f in os.listdir(a):
        with open(os.path.join(a, f), "rb") as fa, open(os.path.join(b, f), "rb") as fb:
            assert fa.read() == fb.read(), f
    ia = s2u_gen.make_identity(tmp_path / "a.npz")
    ib = s2u_gen.make_identity(tmp_path / "b.npz")
    with open(ia, "rb") as fa, open(ib, "rb") as fb:
        assert fa.read() == fb.read()
    c = s2u_gen.make_pack(tmp_path / "c", seed=1)
    with open(os.path.join(a, "det.onnx"), "rb") as fa, open(os.path.join(c, "det.onnx"), "rb") as fc:
        assert fa.read() != fc.read()


def test_identity_members_fit_the_pack(s2u_identity, s2u_pack):
    with np.load(s2u_identity, allow_pickle=False) as z:
        m = {k: z[k] for k in z.files}
    with np.load(os.path.join(s2u_pack, "host.npz")) as z:
        P, RKEY = z["P"], z["RKEY"]
    assert len(m) == 29
    assert m["g_src"].shape == (1, 3, 512, 512)
    assert m["g_src"].min() >= -1 and m["g_src"].max() <= 1
    N, E = s2u_gen.N_BASE, s2u_gen.N_LEVELS
    for k in ("b_rgb", "b_mask", "b_x", "b_f32", "bank_key"):
        assert len(m[k]) == N, k
    for k in ("e_rgb", "e_mL", "e_mR", "e_x", "e_img"):
        assert len(m[k]) == E == len(P), k
    assert m["b_rgb"].shape[2:] == m["b_mask"].shape[2:] and m["e_rgb"].shape[2:] == m["e_mL"].shape[2:]
    assert m["bank_key"].shape[1] == len(RKEY) == len(m["bank_sd"])
    assert m["xcal_m"].shape == (E - 1,)
    assert m["idv"].shape == (126,) and m["pose"].shape == (3,)
    assert m["src_x_s"].size == 63 and m["src_exp"].size == 63
    assert (np.diff(m["e_img"][:, 0]) > 0.001).all()
    # Mouth pictures open with the bank key: more dark pixels in the wider mouths.
    dark = (m["b_rgb"].mean(axis=1) < -0.4).sum(axis=(1, 2))
    assert (np.diff(dark) >= 0).all() and dark[-1] > dark[0] + 50
    np.testing.assert_array_equal(np.argsort(m["bank_key"][:, 0], kind="stable"), np.arange(N))


@pytest.mark.parametrize("variant", s2u_gen.PACK_VARIANTS)
def test_pack_variants_are_written(tmp_path, variant):
    root = s2u_gen.make_pack(tmp_path / "p", variant=variant)
    assert os.path.exists(os.path.join(root, "host.json"))


def test_unknown_variants_are_refused(tmp_path):
    with pytest.raises(ValueError, match="unknown pack variant"):
        s2u_gen.make_pack(tmp_path / "p", variant="nope")
    with pytest.raises(ValueError, match="unknown identity variant"):
        s2u_gen.make_identity(tmp_path / "i.npz", variant="nope")


def test_command_line(tmp_path, capsys):
    assert s2u_gen.main(["pack", str(tmp_path / "p"), "--no-flow"]) == 0
    assert capsys.readouterr().out.strip() == str(tmp_path / "p")
    assert not os.path.exists(tmp_path / "p" / "det_flow.onnx")
    assert s2u_gen.main(["identity", str(tmp_path / "i.npz"), "--variant", "missing_member"]) == 0
    with np.load(tmp_path / "i.npz") as z:
        assert "bank_mu" not in z.files
    assert s2u_gen.main(["avatar", str(tmp_path / "a.imx")]) == 0
    from velmoria._dorvik import engine_id_for_path

    assert engine_id_for_path(str(tmp_path / "a.imx")) == "solvane2-unified"
    assert s2u_gen.main(["avatar", str(tmp_path / "a"), "--dir"]) == 0
    assert sorted(os.listdir(tmp_path / "a")) == ["identity.npz", "manifest.json", "pack"]
