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

from .archive import _Arrays, _Npz
from .consts import LEGACY_TRUNK_CROP_R
from .eyeparams import E3Params
from .warp import cone

__all__ = ["ort_session", "trunk_exact", "Pack", "Identity", "_int", "_check_eye_path", "_IMAGES",
           "_read_json", "_graph_session", "_PART_ARRAYS"]

# Image arrays of an identity, in the order `Identity.r` keeps them.
_IMAGES = ("g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32",
           "e_rgb", "e_mL", "e_mR", "e_x")
# Arrays of host.npz that the motion generators read from `Pack.a`: read with the pack.
_PART_ARRAYS = ("det_mu", "det_sd", "det_id_mu", "det_id_sd",
                "h2l_id_mu", "h2l_id_sd", "h2l_l_mu", "h2l_l_sd")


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


def _graph_session(name, path, threads=1):
    """`ort_session` on graph `name` at `path`, once `path` is known to name a regular file (a
    FIFO or a device would block or be read without end: `velmoria._files.NotARegularFile`).
    A failure to load keeps its type and message and carries the graph's name as `graph`."""
    from ..._files import open_regular

    try:
        with open_regular(path):
            pass
        return ort_session(path, threads)
    except Exception as e:
        try:
            e.graph = name
        except AttributeError:
            pass
        raise


def _read_json(path):
    """The JSON document in the regular file at `path`, of at most a manifest's size."""
    from ..._files import MAX_DOCUMENT, read_capped

    data = read_capped(path, MAX_DOCUMENT)
    if data is None:
        raise ValueError(f"{os.path.basename(path)} is larger than {MAX_DOCUMENT} bytes")
    return json.loads(data)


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
    (before host.npz is opened), indexes every array of host.npz (pickles refused, and every
    member's declared size checked against its entry; see `archive`) and reads the arrays
    that the pack and its parts use, checks the eye path, builds the eye-model parameters from
    e3fit.json, and opens the sessions of the encoder trunk and head, the detail model (and
    its flow model when the pack lists flow columns) and the head-motion context and draw
    models. The renderer's "motion" and "lite" graphs are only located (`motion_path`,
    `lite_path`); their entries must be present in "graphs", their files need not exist.
    `a` lists every array of host.npz; one that nothing here uses is read when it is first
    asked for. Only regular files are read (`velmoria._files.open_regular`), and the JSON
    documents are at most 16 MiB.

    Failures end construction: a missing key or array raises a `KeyError` naming it; a value
    that does not convert to an integer its `ValueError`/`TypeError`; a trunk crop that does
    not fit "shared set: trunk crop R <crop> is not exact at host R <R>"; an eye path that
    does not start at the origin with a zero delta row, has fewer than two knots, knots that
    do not ascend, or a delta table without one row per knot, a `ValueError` (see
    `_check_eye_path`); an archive member that is refused a `ValueError` naming it; file,
    JSON, eye-model and ONNX Runtime errors pass through (a graph's carrying its name as
    `graph`).
    """

    def __init__(self, root, threads=1):
        self.root = root
        self.j = j = _read_json(os.path.join(root, "host.json"))
        crop = j.get("trunk_crop_r")
        R = j["R"]
        if not trunk_exact(crop, _int(R)):
            raise ValueError(f"shared set: trunk crop R {crop} is not exact at host R {R}")
        path = os.path.join(root, "host.npz")
        with _Npz(path, "host.npz") as z:
            self.a = a = _Arrays(z, path)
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
            # What the parts read later is read now, while the archive is open.
            a._detach(_PART_ARRAYS + ("det_flow_dims",))
        self.e3 = E3Params(_read_json(os.path.join(root, "e3fit.json")), j["e3_cal"])
        t = _int(threads)
        self.s_trunk = self._session("enc_trunk", t)
        self.s_head = self._session("enc_head", t)
        self.s_det = self._session("det", t)
        self.s_hctx = self._session("head_ctx", t)
        self.s_hdraw = self._session("head_draw", t)
        self.flow_dims = np.array(a["det_flow_dims"], dtype=np.int64)
        self.s_dflow = self._session("det_flow", t) if self.flow_dims.size else None
        self.flow_D = _int(j["det_flow_D"]) if "det_flow_D" in j else 0
        self.motion_path = self._graph("motion")
        self.lite_path = self._graph("lite")
        self.trunk_in = self.s_trunk.get_inputs()[0].name
        self.trunk_out = self.s_trunk.get_outputs()[0].name

    def _graph(self, name):
        """Path of graph `name`: the pack directory joined with its file name in "graphs"."""
        return os.path.join(self.root, self.j["graphs"][name])

    def _session(self, name, t):
        return _graph_session(name, self._graph(name), t)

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

    Every member is indexed (object arrays refused, even in members the identity does not
    use, and every member's declared size checked against its entry; see `archive`); the
    members the identity uses are read one at a time and converted into new arrays: the
    source parameters `src` ("kp_c", "R", "exp", "t" as float64, "scale" as a float64 scalar,
    "x_s" as C-contiguous float32), `idv`, `pose`, `shift` (a float64 scalar), `e_img`,
    `xcal_m` (None when empty), the bank `bank_key`, `bank_sd`, `bank_proj` and `bank_mu` (the
    last two None when empty), the regions `roi_m` and `roi_e` (float32), the twelve image
    arrays `r` (C-contiguous float32, in a fixed order) and the warp planes `planes` of
    "g_src". A path is read only when it names a regular file. A missing member raises a
    `KeyError` naming it; an archive that is not NPZ, or a member that is refused, a
    `ValueError`; conversion failures pass through.
    """

    def __init__(self, npz, doc):
        with _Npz(npz, "identity archive") as z:
            get = z.read  # each member is converted as it is read: raw arrays never pile up
            self.doc = doc
            self.src = {
                "kp_c": _f64(get("src_kp_c")),
                "R": _f64(get("src_R")),
                "exp": _f64(get("src_exp")),
                "t": _f64(get("src_t")),
                "scale": _scalar(get("src_scale")),
                "x_s": _f32(get("src_x_s")),
            }
            self.idv = _f64(get("idv"))
            self.pose = _f64(get("pose"))
            self.shift = _scalar(get("shift"))
            self.e_img = _f64(get("e_img"))
            self.xcal_m = _optional(get("xcal_m"))
            self.bank_key = _f64(get("bank_key"))
            self.bank_sd = _f64(get("bank_sd"))
            self.bank_proj = _optional(get("bank_proj"))
            self.bank_mu = _optional(get("bank_mu"))
            self.roi_m = np.asarray(get("bank_roi"), dtype=np.float32)
            self.roi_e = np.asarray(get("eb_roi"), dtype=np.float32)
            self.r = {name: _f32(get(name)) for name in _IMAGES}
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


# The conversions take arrays fresh from the archive, which nothing else holds: an array
# already of the wanted type becomes the identity's own without a copy.


def _f64(x):
    return np.asarray(x, dtype=np.float64)


def _f32(x):
    return np.asarray(x, dtype=np.float32, order="C")


def _optional(x):
    return _f64(x) if np.size(x) else None


def _scalar(x):
    """The one number that `x` holds, as a float64 scalar; more than one fails."""
    return np.asarray(x, dtype=np.float64).reshape(())[()]
