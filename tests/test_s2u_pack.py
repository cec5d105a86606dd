"""The s2u model pack: loading, the trunk crop test, refusals, sessions and the stitching network."""

import json
import os
import types

import numpy as np
import pytest

from tools import s2u_gen
from tools.s2u_gen import DROP
from velmoria._s2u.host import E3Params, Pack, ort_session, trunk_exact


@pytest.fixture(scope="module")
def pk(s2u_pack):
    return Pack(s2u_pack)


def _pack(tmp_path, **kw):
    return s2u_gen.make_pack(tmp_path / "pack", **kw)


@pytest.mark.parametrize(
    "crop, R, R0, fits",
    [
        (None, 5, None, True),
        (None, 6, None, False),
        (-3, 99, None, True),
        (5, 5, 6, False),
        (5, 5, None, True),
        ("5", 5, None, True),
        (5, 5, 0, False),
        (0, 0, 0, True),
        (5.9, 5, None, True),
        (7, 7, 7, True),
    ],
)
def test_trunk_exact(crop, R, R0, fits):
    assert trunk_exact(crop, R, R0) is fits


def test_pack_attributes_in_order_and_typed(pk, s2u_pack):
    assert list(vars(pk)) == [
        "root", "j", "a", "R", "F", "W_TOK", "det_dims", "DRV", "EYE4", "DRIVEN", "RKEY",
        "EYE_DIMS", "base69", "W", "P", "d", "c", "pca_mu", "pca_V", "h", "stw", "e3",
        "s_trunk", "s_head", "s_det", "s_hctx", "s_hdraw", "flow_dims", "s_dflow", "flow_D",
        "motion_path", "lite_path", "trunk_in", "trunk_out",
    ]
    with open(os.path.join(s2u_pack, "host.json")) as fh:
        hj = json.load(fh)
    assert pk.root == s2u_pack and pk.j == hj and pk.h == hj["head"]
    assert (pk.R, pk.F, pk.W_TOK, pk.flow_D) == (5, 69, s2u_gen.DET_WINDOW, s2u_gen.FLOW_D)
    with np.load(os.path.join(s2u_pack, "host.npz")) as z:
        assert list(pk.a) == list(z.files)
        for k in z.files:
            np.testing.assert_array_equal(pk.a[k], z[k])
            assert pk.a[k].dtype == z[k].dtype
    for name in ("det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS", "flow_dims"):
        assert getattr(pk, name).dtype == np.int64
    for name in ("base69", "W", "P", "d", "c"):
        assert getattr(pk, name).dtype == np.float64
    assert pk.pca_mu.dtype == pk.pca_V.dtype == np.float32
    assert len(pk.stw) == 2
    for i, (w, b) in enumerate(pk.stw):
        assert w.dtype == b.dtype == np.float32
        np.testing.assert_array_equal(w, pk.a[f"st_w{i}"])
        np.testing.assert_array_equal(b, pk.a[f"st_b{i}"])
    assert isinstance(pk.e3, E3Params)
    assert pk.s_dflow is not None
    assert pk.motion_path == os.path.join(s2u_pack, "motion.onnx")
    assert pk.lite_path == os.path.join(s2u_pack, "lite.onnx")
    assert (pk.trunk_in, pk.trunk_out) == ("audio", "feats")


def test_typed_attributes_are_converted_copies(tmp_path):
    pk = Pack(_pack(tmp_path, flow=False, arrays={"det_dims": np.arange(30, dtype=np.int32),
                                                    "P": np.linspace(0, 1, 6).astype(np.float32)}))
    assert pk.a["det_dims"].dtype == np.int32 and pk.det_dims.dtype == np.int64
    assert pk.a["P"].dtype == np.float32 and pk.P.dtype == np.float64
    assert not np.shares_memory(pk.a["EYE4"], pk.EYE4)


@pytest.mark.parametrize(
    "host, message",
    [
        ({"trunk_crop_r": DROP, "R": 6}, "shared set: trunk crop R None is not exact at host R 6"),
        ({"trunk_crop_r": None, "R": 6}, "shared set: trunk crop R None is not exact at host R 6"),
        ({"trunk_crop_r": 7, "R": 5}, "shared set: trunk crop R 7 is not exact at host R 5"),
        ({"trunk_crop_r": 5.0, "R": "6"}, "shared set: trunk crop R 5.0 is not exact at host R 6"),
        ({"trunk_crop_r": "4", "R": 5.0}, "shared set: trunk crop R 4 is not exact at host R 5.0"),
    ],
)
def test_crop_test_refuses_before_host_npz_is_opened(tmp_path, host, message):
    root = _pack(tmp_path, host=host)
    os.remove(os.path.join(root, "host.npz"))
    with pytest.raises(ValueError) as ei:
        Pack(root)
    assert str(ei.value) == message
    assert ei.value.__cause__ is None


@pytest.mark.parametrize(
    "host, R",
    [
        ({"trunk_crop_r": DROP, "R": 5}, 5),
        ({"trunk_crop_r": -1, "R": 9}, 9),
        ({"trunk_crop_r": 7, "R": 7}, 7),
        ({"trunk_crop_r": 5, "R": 5.9}, 5),
        ({"trunk_crop_r": 5, "R": "5"}, 5),
    ],
)
def test_crop_test_passes(tmp_path, host, R):
    assert Pack(_pack(tmp_path, host=host)).R == R


@pytest.mark.parametrize("key", ["R", "det_F", "det_window", "head", "st_n", "e3_cal", "graphs"])
def test_missing_host_key(tmp_path, key):
    with pytest.raises(KeyError) as ei:
        Pack(_pack(tmp_path, host={key: DROP}))
    assert ei.value.args == (key,)


@pytest.mark.parametrize("graph", ["enc_trunk", "enc_head", "det", "head_ctx", "head_draw", "det_flow",
                                   "motion", "lite"])
def test_missing_graph_entry(tmp_path, graph):
    graphs = {k: v for k, v in s2u_gen.GRAPHS.items() if k != graph}
    with pytest.raises(KeyError) as ei:
        Pack(_pack(tmp_path, host={"graphs": graphs}))
    assert ei.value.args == (graph,)


@pytest.mark.parametrize(
    "host, error",
    [({"det_F": "sixty"}, ValueError), ({"det_window": None}, TypeError), ({"st_n": [2]}, TypeError),
     ({"det_flow_D": "8.5"}, ValueError), ({"R": float("inf"), "trunk_crop_r": -1}, ValueError)],
)
def test_integer_conversion_failures(tmp_path, host, error):
    root = _pack(tmp_path)
    with open(os.path.join(root, "host.json")) as fh:
        hj = json.load(fh)
    hj.update(host)
    with open(os.path.join(root, "host.json"), "w") as fh:
        json.dump(hj, fh)
    with pytest.raises(error):
        Pack(root)


def test_host_npz_refusals(tmp_path):
    with pytest.raises(ValueError, match="allow_pickle"):
        Pack(s2u_gen.make_pack(tmp_path / "a", variant="object_array"))
    with pytest.raises(KeyError) as ei:
        Pack(s2u_gen.make_pack(tmp_path / "b", variant="missing_array"))
    assert ei.value.args == ("EYE4",)
    with pytest.raises(KeyError) as ei:
        Pack(s2u_gen.make_pack(tmp_path / "c", arrays={"st_b1": DROP}))
    assert ei.value.args == ("st_b1",)
    root = s2u_gen.make_pack(tmp_path / "d")
    os.remove(os.path.join(root, "host.npz"))
    with pytest.raises(FileNotFoundError):
        Pack(root)


def test_missing_or_broken_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        Pack(tmp_path / "nowhere")
    root = s2u_gen.make_pack(tmp_path / "p")
    with open(os.path.join(root, "e3fit.json"), "w") as fh:
        fh.write("{not json")
    with pytest.raises(json.JSONDecodeError):
        Pack(root)
    os.remove(os.path.join(root, "e3fit.json"))
    with pytest.raises(FileNotFoundError):
        Pack(root)


def test_eye_model_failures_pass_through(tmp_path):
    with pytest.raises(KeyError) as ei:
        Pack(s2u_gen.make_pack(tmp_path / "a", variant="bad_e3fit"))
    assert ei.value.args == ("nowhere",)
    with pytest.raises(KeyError) as ei:
        Pack(s2u_gen.make_pack(tmp_path / "b", e3={"REFRACT": DROP}))
    assert ei.value.args == ("REFRACT",)


def test_pack_uses_e3_cal_not_the_default(tmp_path):
    pk = Pack(_pack(tmp_path, host={"e3_cal": "none"}))
    assert pk.e3.b == np.float64(-5.0)  # "none" adds 0.0, "eo" would add 0.25


@pytest.mark.parametrize(
    "variant, message",
    [
        ("eye_path_c0", "eye path must start at 0"),
        ("eye_path_d0", r"eye path d\[0\] must be the zero row"),
        ("eye_path_short", "eye path c needs at least 2 knots"),
        ("eye_path_unsorted", "eye path knots c must ascend"),
    ],
)
def test_pack_refuses_a_bad_eye_path(tmp_path, variant, message):
    with pytest.raises(ValueError, match=message):
        Pack(s2u_gen.make_pack(tmp_path / "p", variant=variant))


@pytest.mark.parametrize(
    "c, d, message",
    [
        ([0.0, 0.5, 0.5, 1.0], np.zeros((4, 12)), "must ascend"),
        ([0.0, np.nan], np.zeros((2, 12)), "must ascend"),
        ([[0.0, 1.0]], np.zeros((2, 12)), "at least 2 knots"),
        ([0.0, 0.5, 1.0], np.zeros((2, 12)), "one row per knot"),
        ([-0.5, 0.0, 1.0], np.zeros((3, 12)), "must start at 0"),
    ],
)
def test_eye_path_shapes_refused(tmp_path, c, d, message):
    with pytest.raises(ValueError, match=message):
        Pack(_pack(tmp_path, arrays={"c": np.array(c), "d": d}))


def test_shortest_valid_eye_path_loads(tmp_path):
    d = np.zeros((2, 12))
    d[1] = 0.1
    pk = Pack(_pack(tmp_path, arrays={"c": np.array([0.0, 1.0]), "d": d}))
    np.testing.assert_array_equal(pk.c, [0.0, 1.0])


def test_pack_without_flow_model(tmp_path):
    root = _pack(tmp_path, flow=False)
    with open(os.path.join(root, "host.json")) as fh:
        hj = json.load(fh)
    assert "det_flow" not in hj["graphs"] and "det_flow_D" not in hj
    pk = Pack(root)
    assert pk.s_dflow is None and pk.flow_dims.size == 0 and pk.flow_D == 0


def test_renderer_graph_files_need_not_exist(tmp_path):
    root = _pack(tmp_path, renderer=False)
    assert not os.path.exists(os.path.join(root, "motion.onnx"))
    pk = Pack(root)
    assert pk.motion_path == os.path.join(root, "motion.onnx")
    assert pk.lite_path == os.path.join(root, "lite.onnx")


def test_absolute_graph_name_stands(tmp_path):
    other = s2u_gen.make_pack(tmp_path / "other")
    graphs = dict(s2u_gen.GRAPHS, lite=os.path.join(other, "lite.onnx"))
    pk = Pack(_pack(tmp_path, host={"graphs": graphs}))
    assert pk.lite_path == os.path.join(other, "lite.onnx")


def test_stitch_layer_count(tmp_path):
    assert Pack(_pack(tmp_path / "a", host={"st_n": 0}, arrays={"st_w0": DROP, "st_b0": DROP,
                                                                 "st_w1": DROP, "st_b1": DROP})).stw == []
    layers = {}
    for i in range(13):  # st_w12 is there but not read
        layers[f"st_w{i}"] = np.full((3, 3), i, np.float64)
        layers[f"st_b{i}"] = np.full(3, -i, np.int32)
    pk = Pack(_pack(tmp_path / "b", host={"st_n": 12}, arrays=layers))
    assert len(pk.stw) == 12
    for i, (w, b) in enumerate(pk.stw):
        assert w.dtype == b.dtype == np.float32 and w[0, 0] == i and b[0] == -i


@pytest.mark.parametrize("threads", [1, 2, "3"])
def test_sessions_are_configured(tmp_path, threads):
    pk = Pack(_pack(tmp_path), threads=threads)
    import onnxruntime as ort

    for s in (pk.s_trunk, pk.s_head, pk.s_det, pk.s_hctx, pk.s_hdraw, pk.s_dflow):
        o = s.get_session_options()
        assert o.intra_op_num_threads == int(threads)
        assert o.inter_op_num_threads == 1
        assert o.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        assert o.log_severity_level == 3
        assert o.get_session_config_entry("session.intra_op.allow_spinning") == "0"
        assert s.get_providers() == ["CPUExecutionProvider"]


def test_ort_session_errors_pass_through(tmp_path):
    with pytest.raises(Exception) as ei:
        ort_session(str(tmp_path / "missing.onnx"))
    assert type(ei.value).__module__.startswith("onnxruntime")
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"not a model")
    with pytest.raises(Exception) as ei:
        ort_session(str(bad), threads=1)
    assert type(ei.value).__module__.startswith("onnxruntime")


def _stitch_reference(stw, xs, xd):
    T = xs.shape[0]
    x = np.concatenate([np.reshape(xs, (T, -1)), np.reshape(xd, (T, -1))], axis=1).astype(np.float32)
    for i, (w, b) in enumerate(stw):
        x = x @ w.T + b
        if i < len(stw) - 1:
            x = np.where(x < 0, np.float32(0), x)
    out = np.array(np.reshape(xd, (T, 21, 3)), dtype=np.float32)
    out = out + x[:, :63].reshape(T, 21, 3)
    out[:, :, 0] += x[:, 63][:, None]
    out[:, :, 1] += x[:, 64][:, None]
    return out


def test_stitch_matches_the_layerwise_formulation(pk):
    rng = np.random.default_rng(2)
    xs = np.repeat(s2u_gen.KP.astype(np.float32)[None, None], 5, 0)       # (5, 1, 21, 3)
    xd = s2u_gen.KP[None] + rng.standard_normal((5, 21, 3)) * 0.05        # float64
    keep = xd.copy()
    got = pk.stitch(xs, xd)
    assert got.dtype == np.float32 and got.shape == (5, 21, 3)
    np.testing.assert_array_equal(got, _stitch_reference(pk.stw, xs, xd))
    np.testing.assert_array_equal(xd, keep)
    # The first layer's ReLU matters here: some of its outputs are negative.
    x = np.concatenate([xs.reshape(5, -1), xd.reshape(5, -1)], axis=1).astype(np.float32)
    assert (x @ pk.stw[0][0].T + pk.stw[0][1] < 0).any()


def test_stitch_reads_only_the_layers():
    rng = np.random.default_rng(9)
    stw = [(rng.standard_normal((8, 126)).astype(np.float32), rng.standard_normal(8).astype(np.float32)),
           (rng.standard_normal((8, 8)).astype(np.float32), rng.standard_normal(8).astype(np.float32)),
           (rng.standard_normal((70, 8)).astype(np.float32), rng.standard_normal(70).astype(np.float32))]
    bare = types.SimpleNamespace(stw=stw)
    xs = rng.standard_normal((3, 63)).astype(np.float32)
    xd = rng.standard_normal((3, 63)).astype(np.float32)
    got = Pack.stitch(bare, xs, xd)
    assert got is not xd
    np.testing.assert_array_equal(got, _stitch_reference(stw, xs, xd))
    with pytest.raises(ValueError):
        Pack.stitch(bare, xs[:, :60], xd)
