"""Model pack, inference sessions and the avatar identity.

A pack directory holds the s2u engine's shared models and parameters: "host.json", the array
archive "host.npz", the eye-model fit "e3fit.json" and the ONNX graphs that host.json names.
`Pack` loads one eagerly; every other part holds it and reads its attributes. An `Identity` is
one avatar, loaded from its NPZ archive. Every inference session of the package is made by
`ort_session`.
"""

import json
import os

import numpy as np

from .consts import LEGACY_TRUNK_CROP_R
from .eyeparams import E3Params
from .warp import cone

__all__ = ["ort_session", "trunk_exact", "Pack", "Identity", "_int", "_check_eye_path", "_IMAGES"]

# Image arrays of an identity, in the order `Identity.r` keeps them.
_IMAGES = ("g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32",
           "e_rgb", "e_mL", "e_mR", "e_x")


def ort_session(path, threads=1):
    """An ONNX Runtime session for the graph file at `path` on the CPU provider only, with
    `threads` intra-op threads, one inter-op thread, full graph optimisation, no spinning of
    idle workers and errors-only logging. ONNX Runtime is imported here, not when the package
    loads; a missing one raises its import error from this call."""
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = int(threads)
    so.inter_op_num_threads = 1
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    so.add_session_config_entry("session.intra_op.allow_spinning", "0")
    so.log_severity_level = 3
    return ort.InferenceSession(path, sess_options=so, providers=["CPUExecutionProvider"])


def trunk_exact(trunk_crop_r, R, R0=None):
    """Whether an encoder trunk cropped at `trunk_crop_r` frames (None: the legacy 5) fits the
    host right context `R` and, when given, `R0` too. A negative crop fits every host."""
    c = LEGACY_TRUNK_CROP_R if trunk_crop_r is None else _int(trunk_crop_r)
    r0 = R if R0 is None else R0
    for r in (R, r0):
        if not (c < 0 or c == r):
            return False
    return True


class Pack:
    """A loaded model pack (directory `root`), with sessions of `threads` intra-op threads.

    Construction reads host.json, tests the trunk crop against the host's right context
    (before host.npz is opened), loads every array of host.npz (pickles refused), checks the
    eye path, builds the eye-model parameters from e3fit.json, and opens the sessions of the
    encoder trunk and head, the detail model (and its flow model when the pack lists flow
    columns) and the head-motion context and draw models. The renderer's "motion" and "lite"
    graphs are only located (`motion_path`, `lite_path`); their entries must be present in
    "graphs", their files need not exist.

    Failures end construction: a missing key or array raises a `KeyError` naming it; a value
    that does not convert to an integer its `ValueError`/`TypeError`; a trunk crop that does
    not fit "shared set: trunk crop R <crop> is not exact at host R <R>"; an eye path that
    does not start at the origin with a zero delta row, has fewer than two knots, knots that
    do not ascend, or a delta table without one row per knot, a `ValueError` (see
    `_check_eye_path`); file, JSON, archive, eye-model and ONNX Runtime errors pass through.
    """

    def __init__(self, root, threads=1):
        self.root = root
        with open(os.path.join(root, "host.json"), "rb") as fh:
            self.j = j = json.loads(fh.read())
        crop = j.get("trunk_crop_r")
        R = j["R"]
        if not trunk_exact(crop, _int(R)):
            raise ValueError(f"shared set: trunk crop R {crop} is not exact at host R {R}")
        with np.load(os.path.join(root, "host.npz"), allow_pickle=False) as z:
            self.a = a = {k: z[k] for k in z.files}
        self.R = _int(R)
        self.F = _int(j["det_F"])
        self.W_TOK = _int(j["det_window"])
        for name in ("det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS"):
            setattr(self, name, np.array(a[name], dtype=np.int64))
        for name in ("base69", "W", "P", "d", "c"):
            setattr(self, name, np.array(a[name], dtype=np.float64))
        _check_eye_path(self.c, self.d)
        self.pca_mu = np.array(a["pca_mu"], dtype=np.float32)
        self.pca_V = np.array(a["pca_V"], dtype=np.float32)
        self.h = j["head"]
        self.stw = [
            (np.array(a[f"st_w{i}"], dtype=np.float32), np.array(a[f"st_b{i}"], dtype=np.float32))
            for i in range(_int(j["st_n"]))
        ]
        with open(os.path.join(root, "e3fit.json"), "rb") as fh:
            fit = json.loads(fh.read())
        self.e3 = E3Params(fit, j["e3_cal"])
        t = _int(threads)
        self.s_trunk = ort_session(self._graph("enc_trunk"), t)
        self.s_head = ort_session(self._graph("enc_head"), t)
        self.s_det = ort_session(self._graph("det"), t)
        self.s_hctx = ort_session(self._graph("head_ctx"), t)
        self.s_hdraw = ort_session(self._graph("head_draw"), t)
        self.flow_dims = np.array(a["det_flow_dims"], dtype=np.int64)
        self.s_dflow = ort_session(self._graph("det_flow"), t) if self.flow_dims.size else None
        self.flow_D = _int(j["det_flow_D"]) if "det_flow_D" in j else 0
        self.motion_path = self._graph("motion")
        self.lite_path = self._graph("lite")
        self.trunk_in = self.s_trunk.get_inputs()[0].name
        self.trunk_out = self.s_trunk.get_outputs()[0].name

    def _graph(self, name):
        """Path of graph `name`: the pack directory joined with its file name in "graphs"."""
        return os.path.join(self.root, self.j["graphs"][name])

    def stitch(self, xs, xd):
        """The stitching network: driving keypoints `xd` corrected from the source keypoints
        `xs` (both with T frames on their first axis). Returns new float32 (T, 21, 3): `xd` plus
        the first 63 network outputs per keypoint, plus outputs 63 and 64 on the x and y of all
        21 keypoints. Layers compute x·Wᵀ + b in float32, with negatives set to 0 after every
        layer but the last."""
        xs = np.asarray(xs)
        xd = np.asarray(xd)
        T = xs.shape[0]
        x = np.concatenate([xs.reshape(T, -1), xd.reshape(T, -1)], axis=1).astype(np.float32)
        last = len(self.stw) - 1
        for i, (w, b) in enumerate(self.stw):
            x = x @ w.T + b
            if i < last:
                x = np.maximum(x, np.float32(0.0))
        out = xd.reshape(T, 21, 3).astype(np.float32)
        out += x[:, :63].reshape(T, 21, 3)
        out[:, :, :2] += x[:, None, 63:65]
        return out


class Identity:
    """One avatar identity, loaded from its NPZ archive `npz` (a path or a binary file); `doc`
    is the caller's and is only kept.

    Every member is read (object arrays refused, even in members the identity does not use)
    and converted into new arrays: the source parameters `src` ("kp_c", "R", "exp", "t" as
    float64, "scale" as a float64 scalar, "x_s" as C-contiguous float32), `idv`, `pose`,
    `shift` (a float64 scalar), `e_img`, `xcal_m` (None when empty), the bank `bank_key`,
    `bank_sd`, `bank_proj` and `bank_mu` (the last two None when empty), the regions `roi_m`
    and `roi_e` (float32), the twelve image arrays `r` (C-contiguous float32, in a fixed
    order) and the warp planes `planes` of "g_src". A missing member raises a `KeyError`
    naming it; an archive that is not NPZ a `ValueError`; conversion failures pass through.
    """

    def __init__(self, npz, doc):
        z = np.load(npz, allow_pickle=False)
        if not isinstance(z, np.lib.npyio.NpzFile):
            raise ValueError("identity archive: not an NPZ archive of named arrays")
        with z:
            tab = {k: z[k] for k in z.files}
        self.doc = doc
        self.src = {
            "kp_c": _f64(tab["src_kp_c"]),
            "R": _f64(tab["src_R"]),
            "exp": _f64(tab["src_exp"]),
            "t": _f64(tab["src_t"]),
            "scale": _scalar(tab["src_scale"]),
            "x_s": _f32(tab["src_x_s"]),
        }
        self.idv = _f64(tab["idv"])
        self.pose = _f64(tab["pose"])
        self.shift = _scalar(tab["shift"])
        self.e_img = _f64(tab["e_img"])
        self.xcal_m = _f64(tab["xcal_m"]) if np.size(tab["xcal_m"]) else None
        self.bank_key = _f64(tab["bank_key"])
        self.bank_sd = _f64(tab["bank_sd"])
        self.bank_proj = _f64(tab["bank_proj"]) if np.size(tab["bank_proj"]) else None
        self.bank_mu = _f64(tab["bank_mu"]) if np.size(tab["bank_mu"]) else None
        self.roi_m = np.array(tab["bank_roi"], dtype=np.float32)
        self.roi_e = np.array(tab["eb_roi"], dtype=np.float32)
        self.r = {name: _f32(tab[name]) for name in _IMAGES}
        self.planes = cone(self.r["g_src"])


def _check_eye_path(c, d):
    """Refuse an eye path that the path lookup cannot read: knots `c` must be one axis of at
    least 2 finite values that ascend strictly from 0, and `d` one row per knot, row 0 all
    zeros. A path that does not start at the origin would make keys near rest fall in no
    segment, and one that does not ascend would interpolate between the wrong knots."""
    if c.ndim != 1 or c.size < 2:
        raise ValueError(f"host.npz: eye path c needs at least 2 knots on one axis, got shape {c.shape}")
    if not np.all(np.isfinite(c)) or not np.all(c[1:] > c[:-1]):
        raise ValueError("host.npz: eye path knots c must ascend")
    if c[0] != 0.0:
        raise ValueError(f"host.npz: eye path must start at 0, but c[0] is {float(c[0])!r}")
    if d.ndim != 2 or d.shape[0] != c.size:
        raise ValueError(f"host.npz: eye path d needs one row per knot ({c.size}), got shape {d.shape}")
    if np.any(d[0] != 0.0):
        raise ValueError("host.npz: eye path d[0] must be the zero row")


def _int(v):
    """`v` as an integer: an integer unchanged, a float truncated toward zero, a text holding a
    decimal integer parsed; anything else a `ValueError` or `TypeError`."""
    try:
        return int(v)
    except OverflowError as e:  # an infinite float
        raise ValueError(f"cannot convert {v!r} to an integer") from e


def _f64(x):
    return np.array(x, dtype=np.float64)


def _f32(x):
    return np.array(x, dtype=np.float32, order="C")


def _scalar(x):
    """The one number that `x` holds, as a float64 scalar; more than one fails."""
    return np.asarray(x, dtype=np.float64).reshape(())[()]
