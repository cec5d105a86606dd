"""The frame renderer over a generated pack and identity: feeds, rendering, refusals."""

from types import SimpleNamespace

import numpy as np
import onnx
import pytest

from tools import s2u_gen
from velmoria._s2u.host import ROWS_L, ROWS_R, Identity, Pack, Renderer, compose, ort_session
from tools.s2u_numpy import np_bytes, np_composite_block, np_warp_block

# Fractional region bounds stay as they are (no rounding to whole pixels).
MOUTH_ROI = (300.5, 390.25, 186.75, 326.0)


@pytest.fixture(scope="module")
def pack(s2u_pack):
    return Pack(s2u_pack)


@pytest.fixture(scope="module")
def identity(tmp_path_factory):
    path = tmp_path_factory.mktemp("s2u_render") / "identity.npz"
    s2u_gen.make_identity(path, members={"bank_roi": np.array(MOUTH_ROI, np.float32)})
    return Identity(str(path), None)


@pytest.fixture(scope="module")
def renderer(pack, identity):
    return Renderer(pack, identity)


def block(pack, identity, n, seed=0):
    rng = np.random.default_rng(seed)
    rows = np.zeros((n, 69), np.float32)
    rows[:, 63:66] = rng.standard_normal((n, 3)) * 0.05
    rows[:, pack.DRIVEN] = rng.standard_normal((n, len(pack.DRIVEN))) * 0.02
    return compose(pack, identity.src, rows)


def test_constructor_fields(renderer, identity):
    stack = identity.planes[0].transpose(1, 2, 0)
    assert len(renderer.planes4) == 3
    for k, p in enumerate(renderer.planes4):
        assert p.shape == (512, 512, 4) and p.dtype == np.float32 and p.flags.c_contiguous
        assert np.array_equal(p, stack[:, :, 4 * k : 4 * k + 4])
    assert list(renderer.fixed) == ["f32", "x_s"]
    assert renderer.fixed["f32"] is identity.r["g_f32"] and renderer.fixed["x_s"] is identity.r["x_s_t"]
    assert renderer.f128 is identity.r["g_f128"]
    assert renderer.roi_m == MOUTH_ROI and all(type(v) is float for v in renderer.roi_m)
    assert renderer.roi_e == tuple(float(v) for v in identity.roi_e)


def test_inputs_without_open_eyes(renderer, pack, identity):
    xd = block(pack, identity, 4).astype(np.float64)
    sel = [3, 0, 7, 3]
    f = renderer.inputs(xd, sel, [0, 0, 0, 0], np.zeros(4, np.int64))
    assert list(f) == ["x_d", "xk", "sel", "sL", "sR", "eyes"]
    assert f["eyes"] is False
    assert f["x_d"].dtype == np.float32 and f["x_d"].flags.c_contiguous
    assert np.array_equal(f["x_d"], xd.astype(np.float32))
    assert f["xk"].dtype == np.float32 and f["xk"].shape == (4, 21, 3)
    assert np.array_equal(f["xk"], identity.r["b_x"][sel])
    assert f["xk"].base is None or not np.shares_memory(f["xk"], identity.r["b_x"])


def test_inputs_take_eye_rows_from_each_side(renderer, pack, identity):
    xd = block(pack, identity, 4)
    e_x, b_x = identity.r["e_x"], identity.r["b_x"]
    sel, sL, sR = np.array([1, 2, 3, 4]), np.array([0, 3, 0, 0]), np.array([0, 0, 5, 0])
    args = [a.copy() for a in (xd, sel, sL, sR)]
    f = renderer.inputs(xd, sel, sL, sR)
    for a, b in zip(args, (xd, sel, sL, sR)):
        assert np.array_equal(a, b)
    assert f["eyes"] is True
    xk = f["xk"]
    eye_rows = list(ROWS_L + ROWS_R)
    other = [r for r in range(21) if r not in eye_rows]
    # Inactive frames keep all their base rows.
    assert np.array_equal(xk[[0, 3]], b_x[[1, 4]])
    for b in (1, 2):
        assert np.array_equal(xk[b, other], b_x[sel[b], other])
    # sL = 3: left rows from level 3, right rows from level 0; sR = 5: left from 0, right from 5.
    assert np.array_equal(xk[1, list(ROWS_L)], e_x[3, list(ROWS_L)])
    assert np.array_equal(xk[1, list(ROWS_R)], e_x[0, list(ROWS_R)])
    assert np.array_equal(xk[2, list(ROWS_L)], e_x[0, list(ROWS_L)])
    assert np.array_equal(xk[2, list(ROWS_R)], e_x[5, list(ROWS_R)])


@pytest.mark.parametrize(
    "sel,sL,sR,what",
    [
        ([0, s2u_gen.N_BASE], [0, 0], [0, 0], "sel index 8"),
        ([0, -1], [0, 0], [0, 0], "sel index -1"),
        ([0, 0], [0, s2u_gen.N_LEVELS], [0, 0], "sL index 6"),
        ([0, 0], [0, 0], [-2, 0], "sR index -2"),
        ([0, 0], [0.0, 1.0], [0, 0], "sL must hold integer indices"),
        ([0, 0], [0, 0], [True, False], "sR must hold integer indices"),
    ],
)
def test_indices_outside_their_tables_are_refused(renderer, pack, identity, sel, sL, sR, what):
    xd = block(pack, identity, 2)
    with pytest.raises(IndexError, match=what):
        renderer.inputs(xd, sel, sL, sR)
    # A feed altered after `inputs` is refused by `run` the same way, before any model runs.
    f = renderer.inputs(xd, [0, 1], [0, 1], [0, 1])
    bad = dict(f, sel=np.asarray(sel), sL=np.asarray(sL), sR=np.asarray(sR))
    with pytest.raises(IndexError, match=what):
        renderer.run(bad)


# ------------------------------------------------------------------ reference rendering


def np_render(pack, identity, planes4, feeds):
    """Every step of a block written out: motion model, warp, lite model, composites, bytes."""
    r = identity.r
    s, l_, r_ = feeds["sel"], feeds["sL"], feeds["sR"]
    mot = ort_session(pack.motion_path)
    lite = ort_session(pack.lite_path)
    grid64, occ, z, y0, gm64 = mot.run(
        None, {"f32": r["g_f32"], "x_s": r["x_s_t"], "x_d": feeds["x_d"], "bf32": r["b_f32"][s], "xk": feeds["xk"]}
    )
    wrgb = np_warp_block(planes4, grid64)
    o = lite.run(None, {"wrgb": wrgb, "grid64": grid64, "occ": occ, "y0": y0, "z": z, "f128": r["g_f128"]})[0]
    plain = o.copy()
    roi_m = tuple(float(v) for v in identity.roi_m)
    roi_e = tuple(float(v) for v in identity.roi_e)
    np_composite_block(o, gm64, r, roi_m, roi_e, s, l_, r_, feeds["eyes"])
    return np_bytes(o), plain, o


@pytest.mark.parametrize(
    "sL, sR",
    [([0, 0, 0], [0, 0, 0]), ([0, 4, 0], [0, 2, 5]), ([3, 4, 0], [3, 4, 5])],
    ids=["no eyes", "eyes", "eyes at one level"],
)
def test_run_matches_a_numpy_rendering_bit_for_bit(renderer, pack, identity, sL, sR):
    n = 3
    xd = block(pack, identity, n, seed=4)
    eyes = any(sL) or any(sR)
    f = renderer.inputs(xd, [5, 0, 7], sL, sR)
    keep = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in f.items()}
    out = renderer.run(f)
    assert out.shape == (n, 512, 512, 3) and out.dtype == np.uint8 and out.flags.c_contiguous
    exp, plain, o = np_render(pack, identity, renderer.planes4, f)
    assert np.array_equal(out, exp)
    # The composites changed every frame, inside the mouth region (and the eyes' when open).
    for b in range(n):
        diff = np.abs(o[b] - plain[b]).max(axis=0)
        assert diff[300:390, 186:326].max() > 0.05
    if eyes:  # frame 1 closes its left eye to level 4
        assert np.abs(o[1] - plain[1]).max(axis=0)[185:235, 150:362].max() > 0.05
    else:
        assert np.array_equal(o[:, :, 185:235, 150:362], plain[:, :, 185:235, 150:362])
    # The feed is unchanged and renders again to the same frames.
    for k, v in keep.items():
        assert np.array_equal(f[k], v)
    assert np.array_equal(renderer.run(f), out)


def test_eyes_composite_on_every_frame_of_an_eye_block(renderer, pack, identity, monkeypatch):
    import velmoria._s2u.host.render as rmod

    calls = []
    real = rmod._paste
    monkeypatch.setattr(
        rmod, "_paste", lambda o, reg, rgb, mask, wv=None: (calls.append(mask), real(o, reg, rgb, mask, wv))[1]
    )
    xd = block(pack, identity, 3)
    renderer.run(renderer.inputs(xd, [0, 1, 2], [0, 0, 0], [0, 0, 0]))
    assert len(calls) == 3  # the mouth only
    calls.clear()
    renderer.run(renderer.inputs(xd, [0, 1, 2], [0, 3, 0], [0, 0, 0]))
    assert len(calls) == 9  # mouth, left eye, right eye on every frame
    e_mL, e_mR = identity.r["e_mL"], identity.r["e_mR"]
    assert calls[1] is not None and np.array_equal(calls[1], e_mL[0]) and np.array_equal(calls[2], e_mR[0])
    assert np.array_equal(calls[4], e_mL[3]) and np.array_equal(calls[5], e_mR[0])


def test_a_motion_model_with_four_outputs_fails(tmp_path, pack, identity):
    model = onnx.load(pack.motion_path)
    del model.graph.output[4]
    path = tmp_path / "motion4.onnx"
    onnx.save(model, str(path))
    r = Renderer(SimpleNamespace(motion_path=str(path), lite_path=pack.lite_path), identity)
    with pytest.raises(ValueError, match="expected 5"):
        r.run(r.inputs(block(pack, identity, 2), [0, 1], [0, 0], [0, 0]))


def test_a_source_image_of_another_size_is_refused(tmp_path, pack):
    path = tmp_path / "small.npz"
    s2u_gen.make_identity(path, members={"g_src": np.zeros((1, 3, 256, 256), np.float32)})
    with pytest.raises(ValueError, match="source image must be 3 x 512 x 512, not 3 x 256 x 256"):
        Renderer(pack, Identity(str(path), None))


def test_missing_model_file_fails_construction(tmp_path, pack, identity):
    with pytest.raises(Exception, match="motion|No such file|NO_SUCHFILE|Load model"):
        Renderer(SimpleNamespace(motion_path=str(tmp_path / "motion.onnx"), lite_path=pack.lite_path), identity)
