"""A tiny but complete s2u model pack and avatar identity, for tests, benchmarks and the demo.

    make_pack(root, **options)      -> root   the pack directory
    make_identity(path, **options)  -> path   the identity archive (NPZ)
    make_avatar(path, **options)    -> path   a whole s2u avatar: an IMX avatar file (or a
                                              directory) that `velmoria.open()` renders

or from the shell: ``python -m tools.s2u_gen pack DIR`` / ``python -m tools.s2u_gen identity
FILE.npz`` (``--variant NAME`` for a broken one, ``--no-flow``, ``--no-renderer``) /
``python -m tools.s2u_gen avatar FILE.imx`` (``--dir`` for a directory).

The avatar holds "manifest.json" (engine "solvane2-unified", format 1, "pack", "identity",
"seed"; see `velmoria._s2u.engine`), the pack under "pack/" and the identity as
"identity.npz".

The pack directory holds "host.json", "host.npz" (no pickles), "e3fit.json" (from
`tools.s2u_e3fit`) and eight real ONNX graphs with small deterministic weights, every input
reaching an output:

    graph       inputs                                                 outputs (in order)
    enc_trunk   "audio" f32 (1, 32000)                                  "feats" f32 (1, 640, 400)
    enc_head    "x" f32 (B, 640)                                        "emb" f32 (B, 12, 768)
    det         "feat" f32 (1, W*4, 3, 768), "hist" f32 (1, W, 4*69),   "rows" f32 (1, 4, len(det_dims)),
                "valid" bool (1, W), "tokv" bool (1, W), "idv" f32      "h" f32 (1, 16)
                (1, 126)
    det_flow    "h" f32 (1, 16), "x0" f32 (1, FLOW_D)                   "flow" f32 (1, 4, len(flow_dims))
    head_ctx    "f" f32 (1, 1, 4, 3, 768), "hh" f32 (1, 1, 16),         "g" f32 (1, 22), "hid_out" f32
                "shist"/"fhist" f32 (1, 1, S, 3), "lprev" f32 (1, 1),   (1, 16), "pr" f32 (1, ncode)
                "tok" i64 (1, 1), "idt" f32 (1, 129), "hid" f32
                (1, 16), "pose_deg" f32 (1, 3), "k0" f32 (1,)
    head_draw   "g" f32 (1, 22), "code" i64 (1,), "u" f32 (1,),         "dfa" f32 (1, nkf, 3),
                "x0" f32 (1, nx0), "lpn" f32 (1,)                       "dsl" f32 (1, nk, 3), "lk" f32 (1, 1)
    motion      "f32" (1, 4, 16, 16), "x_s" (1, 21, 3), "x_d" (n, 21,   "grid64" (n, 64, 64, 2), "occ"
                3), "bf32" (n, 8), "xk" (n, 21, 3), all f32             (n, 1, 64, 64), "z" (n, 8), "y0"
                                                                        (n, 4), "gm64" (n, 64, 64, 2)
    lite        "wrgb" (n, 3, 512, 512), "grid64", "occ", "y0", "z",    "o" f32 (n, 3, 512, 512) in [-1, 1]
                "f128" (1, 4, 8, 8)

What flows where, so that a rendered clip looks like a face talking: trunk channel 0 is the
loudness (RMS) of each 80-sample step of the normalised window; the head carries it in
feature column 0; the detail model opens the mouth with it (the lower-lip and jaw columns of
the motion row); the head-motion model drifts the head back and forth around rest; the motion
model turns keypoint moves into a smooth backward warp of the source canvas (and of the base
frame's keypoints, for the region grid); the lite model passes the warped image through.

Keypoints live on the source canvas in normalised coordinates (x = column / 256 - 1, y = row /
256 - 1, -1 and +1 at the outer pixel edges), so the identity's source parameters are simply
kp_c = the drawn face's keypoints, R = I, exp = 0, t = 0 and scale = 1.

Broken variants (`variant=`): see `PACK_VARIANTS` and `IDENTITY_VARIANTS`. Finer changes:
`host=`, `arrays=`, `e3=` (pack) and `members=` (identity) override single entries; the value
`DROP` removes one.

Hostile archives: `write_npz(path, members)` writes an NPZ archive whose members may also be
raw bytes (`npy_bytes(shape, dtype, data)`: an array file that declares any shape, followed by
any data) or `Zeros(shape, dtype)`: a member of zeros, deflated without ever being held or
compressed whole, so that a small file can hold gigabytes of declared data.
`add_npz_members(path, members)` rewrites an archive with members added or replaced.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import struct
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from tools.s2u_e3fit import minimal_e3fit

__all__ = [
    "make_pack",
    "make_identity",
    "make_avatar",
    "avatar_manifest",
    "host_doc",
    "pack_arrays",
    "identity_members",
    "PACK_VARIANTS",
    "IDENTITY_VARIANTS",
    "Zeros",
    "npy_bytes",
    "write_npz",
    "add_npz_members",
    "DROP",
    "GRAPHS",
    "KP",
    "HEAD",
    "DET_WINDOW",
    "FLOW_D",
    "N_BASE",
    "N_LEVELS",
    "LT",
    "D_FEAT",
]


class _Drop:
    def __repr__(self):
        return "DROP"


DROP = _Drop()  # an override value that removes the entry

OPSET = 17
C = 4              # frames per motion step
F = 69             # motion row width
SWIN = 32000
LT = 400           # trunk steps per window (80 samples each)
D_FEAT = 768       # head output width
N_HEAD_ROWS = 12
DET_WINDOW = 8
FLOW_D = 8
HH = 16            # width of the detail model's "h"
N_ID = 126         # identity vector of the detail model
N_ID_HEAD = 129    # identity vector of the head model (idv + pose)
HEAD = {"p": 3, "nk": 1, "S": 8, "D": 4, "pf": 3, "nkf": 2, "ncode": 8, "Lc": 4,
        "eps": 0.001, "hid_shape": [1, 16]}
G_CTX = 16         # context model's hidden mix width (g = that + last slow and fast points)
L_MU, L_SD = -3.0, 1.5
N_BASE = 8         # base frames (bank entries)
N_LEVELS = 6       # eye-image levels
GRID = 64          # motion grid size
SIGMA2 = 0.09 ** 2  # squared reach of a keypoint in the warp
CANVAS = 512

GRAPHS = {
    "enc_trunk": "enc_trunk.onnx",
    "enc_head": "enc_head.onnx",
    "det": "det.onnx",
    "det_flow": "det_flow.onnx",
    "head_ctx": "head_ctx.onnx",
    "head_draw": "head_draw.onnx",
    "motion": "motion.onnx",
    "lite": "lite.onnx",
}

# ---------------------------------------------------------------------------------------------
# Face geometry: 21 keypoints (column, row) in canvas pixels, and a depth.
_KP_PX = [
    (256, 110, 0.05),   # 0 forehead
    (140, 200, -0.10),  # 1 left temple
    (372, 200, -0.10),  # 2 right temple
    (150, 300, -0.05),  # 3 left cheek
    (362, 300, -0.05),  # 4 right cheek
    (256, 440, 0.05),   # 5 chin
    (190, 175, 0.08),   # 6 left brow
    (322, 175, 0.08),   # 7 right brow
    (180, 400, -0.05),  # 8 left jaw
    (332, 400, -0.05),  # 9 right jaw
    (256, 230, 0.12),   # 10 nose bridge
    (190, 198, 0.06),   # 11 left eye, upper lid
    (256, 285, 0.20),   # 12 nose tip
    (190, 222, 0.06),   # 13 left eye, lower lid
    (206, 341, 0.08),   # 14 mouth, left corner
    (322, 198, 0.06),   # 15 right eye, upper lid
    (322, 222, 0.06),   # 16 right eye, lower lid
    (306, 341, 0.08),   # 17 mouth, right corner
    (256, 332, 0.12),   # 18 upper lip
    (256, 350, 0.12),   # 19 lower lip
    (256, 392, 0.08),   # 20 under the lip
]
KP = np.array([[x / 256.0 - 1.0, y / 256.0 - 1.0, z] for x, y, z in _KP_PX], np.float64)


def _cols(rows):
    return [3 * r + a for r in rows for a in range(3)]


MOUTH_ROWS = (14, 17, 18, 19, 20)
BROW_ROWS = (6, 7)
EYE4 = _cols((11, 13)) + _cols((15, 16))       # six left-eye parameters, then six right
RKEY = [3 * 19 + 1, 3 * 20 + 1]                 # lower-lip and under-lip heights
# Mouth opening as motion-row offsets per unit of openness (the detail model's scale too).
_OPEN = {3 * 19 + 1: 0.08, 3 * 20 + 1: 0.05, 3 * 18 + 1: -0.01, 3 * 14: -0.01, 3 * 17: 0.01}
# Eye closing: upper lid down, lower lid up a little, per unit of closure, per eye (6 params).
_CLOSE6 = np.array([0.0, 0.10, 0.0, 0.0, -0.01, 0.0])
BANK_ROI = (300.0, 390.0, 186.0, 326.0)        # mouth region: top, bottom, left, right
EYE_ROI = (185.0, 235.0, 150.0, 362.0)         # both eyes
MOUTH_PATCH = (45, 70)
EYE_PATCH = (25, 106)

PACK_VARIANTS = (
    "bad_crop",            # host.json "trunk_crop_r" 7 with "R" 5
    "object_array",        # host.npz holds an object array
    "missing_array",       # host.npz lacks "EYE4"
    "missing_graph",       # host.json "graphs" lacks "lite"
    "eye_path_c0",         # eye path's first knot is not 0
    "eye_path_d0",         # eye path's first delta row is not zero
    "eye_path_short",      # eye path with one knot
    "eye_path_unsorted",   # eye path knots not ascending
    "bad_e3fit",           # e3fit.json lacks the calibration that host.json names
    "lite_double",         # the lite graph answers a block with every frame twice
    "motion_first4",       # the motion graph answers a block with its first 4 frames at most
)
# Graph variants: the graph and how it answers a block (see `_per_block`).
_GRAPH_VARIANTS = {"lite_double": ("lite", "double"), "motion_first4": ("motion", "first4")}
IDENTITY_VARIANTS = (
    "object_member",       # an object array among the members
    "missing_member",      # no "bank_mu"
    "flat_source",         # "g_src" with three axes
    "empty_optional",      # empty "xcal_m", "bank_proj", "bank_mu"
    "projected_bank",      # a bank with a projection and a mean
)


# ---------------------------------------------------------------------------------------------
# Public entry


def make_pack(root, *, variant=None, flow=True, renderer=True, host=None, arrays=None, e3=None,
              seed=0) -> str:
    """Write a pack directory at `root` (created if needed) and return its path.

    `flow`: with the detail flow model (else "det_flow_dims" is empty and host.json "graphs"
    has no "det_flow"); `renderer`: write the motion and lite graph files (their "graphs"
    entries are there either way); `host`, `arrays`, `e3`: overrides of host.json keys,
    host.npz arrays and e3fit.json keys (`DROP` removes one); `variant`: one of
    `PACK_VARIANTS`.
    """
    root = os.fspath(root)
    os.makedirs(root, exist_ok=True)
    hj = host_doc(flow=flow)
    arr = pack_arrays(flow=flow, seed=seed)
    det_dims = [int(v) for v in arr["det_dims"]]
    flow_dims = [int(v) for v in arr["det_flow_dims"]]
    doc = minimal_e3fit(n_fp=1, cal=hj["e3_cal"])
    host, arrays, e3 = dict(host or {}), dict(arrays or {}), dict(e3 or {})
    answer = _GRAPH_VARIANTS.get(variant)
    if variant is not None and answer is None:
        _pack_variant(variant, hj, arr, host, arrays, e3)
    _apply(hj, host)
    _apply(arr, arrays)
    _apply(doc, e3)
    with open(os.path.join(root, "host.json"), "w", encoding="utf-8") as fh:
        json.dump(hj, fh, indent=1)
    np.savez(os.path.join(root, "host.npz"), **arr)
    with open(os.path.join(root, "e3fit.json"), "w", encoding="utf-8") as fh:
        json.dump(doc, fh)
    builds = {
        "enc_trunk": _trunk,
        "enc_head": _head,
        "det": lambda rng: _det(rng, det_dims),
        "head_ctx": _head_ctx,
        "head_draw": _head_draw,
    }
    if flow_dims:
        builds["det_flow"] = lambda rng: _det_flow(rng, len(flow_dims))
    if renderer:
        builds["motion"] = _motion
        builds["lite"] = lambda rng: _lite()
    for i, name in enumerate(GRAPHS):
        if name in builds:
            # Each graph draws its weights from a generator of its own, so that leaving one out
            # changes none of the others.
            model = builds[name](np.random.default_rng([seed, 0x5E2, i]))
            if answer is not None and answer[0] == name:
                model = _per_block(model, answer[1])
            _save(model, os.path.join(root, GRAPHS[name]))
    return root


def make_identity(path, *, variant=None, members=None, seed=0) -> str:
    """Write an identity archive (NPZ, 29 members) at `path` and return the path.

    `members`: overrides (`DROP` removes one); `variant`: one of `IDENTITY_VARIANTS`.
    """
    path = os.fspath(path)
    mem = identity_members(seed=seed)
    over = dict(members or {})
    if variant is not None:
        _identity_variant(variant, mem, over)
    _apply(mem, over)
    with open(path, "wb") as fh:
        np.savez(fh, **mem)
    return path


def avatar_manifest(**over) -> dict:
    """The manifest of a generated avatar; `over` replaces keys (`DROP` removes one)."""
    doc = {"engine": "solvane2-unified", "format": 1, "pack": "pack", "identity": "identity.npz",
           "seed": "demo"}
    _apply(doc, over)
    return doc


def make_avatar(path, *, form="imx", manifest=None, pack=None, identity=None, seed=0) -> str:
    """Write a complete s2u avatar at `path` and return the path: an IMX avatar file
    (`form="imx"`) or a directory (`form="dir"`) holding "manifest.json", the pack under
    "pack/" and "identity.npz".

    `manifest`: overrides of `avatar_manifest` keys; `pack`, `identity`: keyword options of
    `make_pack` and `make_identity` (a variant, overrides); `seed`: the generators' seed.
    """
    import tempfile

    path = os.fspath(path)
    man = json.dumps(avatar_manifest(**dict(manifest or {})), indent=1).encode("utf-8")
    if form == "dir":
        os.makedirs(path, exist_ok=True)
        make_pack(os.path.join(path, "pack"), seed=seed, **dict(pack or {}))
        make_identity(os.path.join(path, "identity.npz"), seed=seed, **dict(identity or {}))
        with open(os.path.join(path, "manifest.json"), "wb") as fh:
            fh.write(man)
        return path
    if form != "imx":
        raise ValueError(f"unknown avatar form {form!r}; 'imx' or 'dir'")
    from tools.avatars import write_imx

    with tempfile.TemporaryDirectory() as tmp:
        make_pack(os.path.join(tmp, "pack"), seed=seed, **dict(pack or {}))
        make_identity(os.path.join(tmp, "identity.npz"), seed=seed, **dict(identity or {}))
        members = [("manifest.json", man)]
        for name in sorted(os.listdir(os.path.join(tmp, "pack"))):
            with open(os.path.join(tmp, "pack", name), "rb") as fh:
                members.append(("pack/" + name, fh.read()))
        with open(os.path.join(tmp, "identity.npz"), "rb") as fh:
            members.append(("identity.npz", fh.read()))
    return write_imx(path, members)


def host_doc(flow=True) -> dict:
    """The host.json document of the generated pack."""
    graphs = {k: v for k, v in GRAPHS.items() if flow or k != "det_flow"}
    doc = {
        "R": 5,
        "trunk_crop_r": 5,
        "det_F": F,
        "det_window": DET_WINDOW,
        "head": json.loads(json.dumps(HEAD)),
        "st_n": 2,
        "e3_cal": "eo",
        "graphs": graphs,
    }
    if flow:
        doc["det_flow_D"] = FLOW_D
    return doc


def pack_arrays(flow=True, seed=0) -> dict:
    """The arrays of host.npz, by name, in archive order."""
    rng = np.random.default_rng([seed, 0xA11])
    det_dims = np.array(_cols(MOUTH_ROWS) + ([] if flow else _cols(BROW_ROWS)), np.int64)
    flow_dims = np.array(_cols(BROW_ROWS) if flow else [], np.int64)
    driven = np.array(sorted(_cols(MOUTH_ROWS) + _cols(BROW_ROWS)), np.int64)
    mu = np.zeros(F, np.float32)
    sd = np.full(F, 0.004, np.float32)
    for col, amp in _OPEN.items():
        # The detail model gives about -0.33 in silence and up to 1 for loud speech: the mouth
        # rests closed and opens by up to `amp`.
        mu[col] = 0.25 * amp
        sd[col] = 0.75 * abs(amp)
    P = np.linspace(0.0, 1.0, N_LEVELS)
    knots = np.array([0.0, 0.5, 1.0])
    d = np.concatenate([np.outer(knots, _CLOSE6), np.outer(knots, _CLOSE6)], axis=1)
    a = {
        "det_dims": det_dims,
        "DRV": driven.copy(),
        "EYE4": np.array(EYE4, np.int64),
        "DRIVEN": driven,
        "RKEY": np.array(RKEY, np.int64),
        "EYE_DIMS": np.array(EYE4, np.int64),
        "base69": np.zeros(F, np.float64),
        "W": (rng.standard_normal((F, 8)) * 0.01),
        "P": P,
        "d": d,
        "c": knots,
        "pca_mu": np.zeros(F, np.float32),
        "pca_V": (rng.standard_normal((8, F)) * 0.1).astype(np.float32),
        "st_w0": (rng.standard_normal((32, 126)) * 0.05).astype(np.float32),
        "st_b0": (rng.standard_normal(32) * 0.05).astype(np.float32),
        "st_w1": (rng.standard_normal((65, 32)) * 0.002).astype(np.float32),
        "st_b1": np.zeros(65, np.float32),
        "det_flow_dims": flow_dims,
        "det_mu": mu,
        "det_sd": sd,
        "det_id_mu": np.zeros(N_ID, np.float32),
        "det_id_sd": np.ones(N_ID, np.float32),
        "h2l_id_mu": np.zeros(N_ID_HEAD, np.float32),
        "h2l_id_sd": np.ones(N_ID_HEAD, np.float32),
        "h2l_l_mu": np.float32(L_MU),
        "h2l_l_sd": np.float32(L_SD),
    }
    return a


def identity_members(seed=0) -> dict:
    """The members of the identity archive, by name (29 of them)."""
    rng = np.random.default_rng([seed, 0x1D])
    opens = np.linspace(0.0, 1.0, N_BASE)
    closes = np.linspace(0.0, 1.0, N_LEVELS)
    b_x = np.repeat(KP[None], N_BASE, 0)
    bank_key = np.zeros((N_BASE, len(RKEY)))
    for i, o in enumerate(opens):
        off = np.zeros(63)
        for col, amp in _OPEN.items():
            off[col] = amp * o
        b_x[i] += off.reshape(21, 3)
        bank_key[i] = off[RKEY]
    e_x = np.repeat(KP[None], N_LEVELS, 0)
    for i, c in enumerate(closes):
        e_x[i, [11, 13]] += (c * _CLOSE6).reshape(2, 3)
        e_x[i, [15, 16]] += (c * _CLOSE6).reshape(2, 3)
    e_img = np.stack([0.1 + 0.8 * closes, 0.11 + 0.78 * closes], axis=1)
    m = {
        "src_kp_c": KP.copy(),
        "src_R": np.eye(3),
        "src_exp": np.zeros((1, 63)),
        "src_t": np.zeros(3),
        "src_scale": np.array([1.0]),
        "src_x_s": KP.astype(np.float32)[None],
        "idv": rng.standard_normal(N_ID) * 0.5,
        "pose": np.array([2.0, -1.0, 0.5]),
        "shift": np.array([0.0]),
        "e_img": e_img,
        "xcal_m": np.arange(1, N_LEVELS, dtype=np.float64),
        "bank_key": bank_key,
        "bank_sd": np.full(len(RKEY), 0.01),
        "bank_proj": np.zeros((0, 0)),
        "bank_mu": np.zeros(0),
        "bank_roi": np.array(BANK_ROI, np.float32),
        "eb_roi": np.array(EYE_ROI, np.float32),
        "g_src": _face()[None],
        "g_f32": (rng.standard_normal((1, 4, 16, 16)) * 0.5).astype(np.float32),
        "g_f128": (rng.standard_normal((1, 4, 8, 8)) * 0.5).astype(np.float32),
        "x_s_t": KP.astype(np.float32)[None],
        "b_rgb": np.stack([_mouth_patch(o) for o in opens]),
        "b_mask": np.repeat(_mouth_mask()[None, None], N_BASE, 0),
        "b_x": b_x.astype(np.float32),
        "b_f32": (rng.standard_normal((N_BASE, 8)) * 0.5).astype(np.float32),
        "e_rgb": np.stack([_eye_patch(c) for c in closes]),
        "e_mL": np.repeat(_eye_mask(0)[None, None], N_LEVELS, 0),
        "e_mR": np.repeat(_eye_mask(1)[None, None], N_LEVELS, 0),
        "e_x": e_x.astype(np.float32),
    }
    return m


class Zeros:
    """An NPZ member of zeros, of `shape` and `dtype`, for `write_npz`."""

    def __init__(self, shape, dtype=np.float64):
        self.shape = tuple(int(v) for v in shape)
        self.dtype = np.dtype(dtype)


def npy_bytes(shape, dtype=np.float64, data=b"") -> bytes:
    """An array file (NPY, version 1.0) whose header declares `shape` and `dtype`, followed by
    `data` as it is, whether or not it holds what the header declares."""
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buf, {"descr": np.lib.format.dtype_to_descr(np.dtype(dtype)), "fortran_order": False,
              "shape": tuple(shape)})
    return buf.getvalue() + bytes(data)


def write_npz(path, members) -> str:
    """Write an NPZ archive at `path` of `members` (name -> array, raw bytes of an array file
    from `npy_bytes`, or `Zeros`), each stored as "<name>.npy", in order; returns the path.
    Arrays and bytes are stored as they are; `Zeros` are deflated a piece at a time from one
    compressed piece, so that gigabytes of zeros cost milliseconds and a few megabytes."""
    path = os.fspath(path)
    central = []
    with open(path, "wb") as fh:
        for name, value in members.items():
            entry = (name + ".npy").encode("utf-8")
            if isinstance(value, Zeros):
                head = npy_bytes(value.shape, value.dtype)
                size = len(head) + int(np.prod(value.shape, dtype=object)) * value.dtype.itemsize
                method, crc, body = 8, _zeros_crc(head, size - len(head)), _deflated_zeros(head, size - len(head))
            else:
                if not isinstance(value, (bytes, bytearray)):
                    b = io.BytesIO()
                    np.lib.format.write_array(b, np.asanyarray(value), allow_pickle=False)
                    value = b.getvalue()
                data = bytes(value)
                size, method, crc, body = len(data), 0, zlib.crc32(data), [data]
            csize = sum(len(b) for b in body)
            offset = fh.tell()
            fh.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, csize,
                                 size, len(entry), 0) + entry)
            for b in body:
                fh.write(b)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21,
                                       crc, csize, size, len(entry), 0, 0, 0, 0, 0, offset) + entry)
        start = fh.tell()
        cd = b"".join(central)
        fh.write(cd)
        fh.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), len(cd),
                             start, 0))
    return path


def add_npz_members(path, members) -> str:
    """Rewrite the NPZ archive at `path` with `members` (as for `write_npz`) added after its
    own, or in place of those of the same name; returns the path."""
    with np.load(path, allow_pickle=False) as z:
        old = {k: z[k] for k in z.files}
    old.update(members)
    return write_npz(path, old)


_ZERO_PIECE = 1 << 20


def _deflated_zeros(head, n):
    """A raw deflate stream of `head` followed by `n` zero bytes, as a list of pieces: the
    compressed form of one megabyte of zeros after a full flush is the same every time."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = [c.compress(head) + c.flush(zlib.Z_FULL_FLUSH)]
    whole, rest = divmod(n, _ZERO_PIECE)
    if whole:
        piece = c.compress(bytes(_ZERO_PIECE)) + c.flush(zlib.Z_FULL_FLUSH)
        out += [piece] * whole
    out.append(c.compress(bytes(rest)) + c.flush())
    return out


def _zeros_crc(head, n):
    crc = zlib.crc32(head)
    zero = bytes(_ZERO_PIECE)
    whole, rest = divmod(n, _ZERO_PIECE)
    for _ in range(whole):
        crc = zlib.crc32(zero, crc)
    return zlib.crc32(bytes(rest), crc)


# ---------------------------------------------------------------------------------------------
# Variants and overrides


def _apply(target, over):
    for k, v in over.items():
        if v is DROP:
            target.pop(k, None)
        else:
            target[k] = v


def _pack_variant(name, hj, arr, host, arrays, e3):
    c = np.array([0.0, 0.5, 1.0])
    if name == "bad_crop":
        host.setdefault("trunk_crop_r", 7)
    elif name == "object_array":
        arrays.setdefault("notes", np.array([{"by": "hand"}], dtype=object))
    elif name == "missing_array":
        arrays.setdefault("EYE4", DROP)
    elif name == "missing_graph":
        host.setdefault("graphs", {k: v for k, v in hj["graphs"].items() if k != "lite"})
    elif name == "eye_path_c0":
        arrays.setdefault("c", c + 0.1)
    elif name == "eye_path_d0":
        d = arr["d"].copy()
        d[0, 1] = 0.02
        arrays.setdefault("d", d)
    elif name == "eye_path_short":
        arrays.setdefault("c", np.array([0.0]))
        arrays.setdefault("d", np.zeros((1, 12)))
    elif name == "eye_path_unsorted":
        arrays.setdefault("c", np.array([0.0, 1.0, 0.5]))
    elif name == "bad_e3fit":
        host.setdefault("e3_cal", "nowhere")
    else:
        raise ValueError(f"unknown pack variant {name!r}; one of {', '.join(PACK_VARIANTS)}")


def _identity_variant(name, mem, over):
    if name == "object_member":
        over.setdefault("notes", np.array([{"by": "hand"}], dtype=object))
    elif name == "missing_member":
        over.setdefault("bank_mu", DROP)
    elif name == "flat_source":
        over.setdefault("g_src", mem["g_src"][0])
    elif name == "empty_optional":
        over.setdefault("xcal_m", np.zeros(0))
        over.setdefault("bank_proj", np.zeros((0, 2)))
        over.setdefault("bank_mu", np.zeros(0))
    elif name == "projected_bank":
        k = len(RKEY)
        over.setdefault("bank_proj", np.array([[1.0, 0.5], [-0.5, 1.0]])[:k, :k])
        over.setdefault("bank_mu", mem["bank_key"].mean(axis=0))
    else:
        raise ValueError(f"unknown identity variant {name!r}; one of {', '.join(IDENTITY_VARIANTS)}")


# ---------------------------------------------------------------------------------------------
# ONNX graph building


class _G:
    """A small ONNX graph builder: constants, nodes, named inputs and outputs."""

    def __init__(self, name):
        self.name = name
        self.nodes, self.inits, self.ins, self.outs = [], [], [], []
        self._n = 0

    def _id(self, base):
        self._n += 1
        return f"{base}_{self._n}"

    def c(self, arr, dtype=np.float32):
        nm = self._id("c")
        self.inits.append(numpy_helper.from_array(np.asarray(arr, dtype), nm))
        return nm

    def i64(self, vals):
        return self.c(vals, np.int64)

    def op(self, typ, *ins, **attrs):
        o = self._id(typ.lower())
        self.nodes.append(helper.make_node(typ, list(ins), [o], **attrs))
        return o

    def inp(self, name, elem, shape):
        self.ins.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def out(self, src, name, elem, shape):
        self.nodes.append(helper.make_node("Identity", [src], [name]))
        self.outs.append(helper.make_tensor_value_info(name, elem, shape))

    # Shorthands.
    def mm(self, x, w):
        return self.op("MatMul", x, self.c(w))

    def add(self, *xs):
        acc = xs[0]
        for x in xs[1:]:
            acc = self.op("Add", acc, x)
        return acc

    def mul(self, x, y):
        return self.op("Mul", x, y)

    def scale(self, x, s):
        return self.op("Mul", x, self.c(s))

    def reshape(self, x, shape):
        return self.op("Reshape", x, self.i64(shape))

    def mean(self, x, axes, keep=0):
        return self.op("ReduceMean", x, axes=list(axes), keepdims=keep)

    def rsum(self, x, axes, keep=0):
        return self.op("ReduceSum", x, self.i64(axes), keepdims=keep)

    def slice(self, x, start, end, axis):
        return self.op("Slice", x, self.i64([start]), self.i64([end]), self.i64([axis]))

    def unsq(self, x, axes):
        return self.op("Unsqueeze", x, self.i64(axes))

    def cast(self, x, to):
        return self.op("Cast", x, to=to)

    def model(self):
        g = helper.make_graph(self.nodes, self.name, self.ins, self.outs, self.inits)
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="velmoria-tools-s2u_gen")
        m.ir_version = 8
        return m


_F32, _I64, _BOOL = TensorProto.FLOAT, TensorProto.INT64, TensorProto.BOOL


def _per_block(model, how):
    """`model` answering a block otherwise than frame for frame: "double" repeats every
    output's frames after themselves, "first4" keeps every output's first 4 frames."""
    g = model.graph
    for k, vi in enumerate(g.output):
        name, raw = vi.name, vi.name + "_per_frame"
        for node in g.node:
            node.output[:] = [raw if o == name else o for o in node.output]
        if how == "double":
            g.node.append(helper.make_node("Concat", [raw, raw], [name], axis=0))
        else:
            ends = [f"first4_{k}_{e}" for e in ("start", "end", "axis")]
            for nm, v in zip(ends, (0, 4, 0)):
                g.initializer.append(numpy_helper.from_array(np.array([v], np.int64), nm))
            g.node.append(helper.make_node("Slice", [raw, *ends], [name]))
        vi.type.tensor_type.ClearField("shape")
    return model


def _save(model, path):
    onnx.save(model, path)


def _trunk(rng):
    """(1, 32000) -> (1, 640, 400): per 80-sample step, its RMS and 639 squashed projections."""
    g = _G("enc_trunk")
    a = g.inp("audio", _F32, [1, SWIN])
    fr = g.reshape(a, [1, LT, 80])
    rms = g.op("Sqrt", g.mean(g.mul(fr, fr), [2], keep=1))
    proj = g.op("Tanh", g.mm(fr, rng.standard_normal((80, 639)) * 0.15))
    cat = g.op("Concat", rms, proj, axis=2)
    g.out(g.op("Transpose", cat, perm=[0, 2, 1]), "feats", _F32, [1, 640, LT])
    return g.model()


def _head(rng):
    """(B, 640) -> (B, 12, 768); column 0 of every row carries the loudness (x[:, 0])."""
    g = _G("enc_head")
    x = g.inp("x", _F32, ["B", 640])
    h1 = g.op("Tanh", g.mm(x, rng.standard_normal((640, 64)) * 0.05))
    w2 = rng.standard_normal((64, D_FEAT)) * 0.2
    w2[:, 0] = 0.0
    h2 = g.mm(h1, w2)
    loud = g.mul(g.slice(x, 0, 1, 1), g.c(np.eye(1, D_FEAT)))
    s = g.unsq(g.add(h2, loud), [1])
    rows = g.add(g.mul(s, g.c(1.0 + 0.05 * rng.standard_normal((N_HEAD_ROWS, 1)))),
                 g.c(_zero_col0(rng.standard_normal((N_HEAD_ROWS, D_FEAT)) * 0.05)))
    g.out(rows, "emb", _F32, ["B", N_HEAD_ROWS, D_FEAT])
    return g.model()


def _zero_col0(a):
    a[..., 0] = 0.0
    return a


def _det(rng, det_dims):
    """The detail model: the current step's loudness opens the mouth; the window, the history,
    the masks and the identity nudge every column."""
    W, nd = DET_WINDOW, len(det_dims)
    g = _G("det")
    feat = g.inp("feat", _F32, [1, W * C, 3, D_FEAT])
    hist = g.inp("hist", _F32, [1, W, C * F])
    valid = g.inp("valid", _BOOL, [1, W])
    tokv = g.inp("tokv", _BOOL, [1, W])
    idv = g.inp("idv", _F32, [1, N_ID])
    cur = g.mean(g.slice(feat, W * C - C, W * C, 1), [2])            # (1, C, 768)
    wd = rng.standard_normal((D_FEAT, nd)) * 0.01
    bias = np.zeros(nd)
    for j, col in enumerate(det_dims):
        if col in _OPEN:
            wd[0, j] = 1.6 if _OPEN[col] > 0 else 1.2
            bias[j] = -0.35
    pre = g.mm(cur, wd)                                               # (1, C, nd)
    ctx = g.mean(feat, [1, 2])                                        # (1, 768)
    vf = g.unsq(g.cast(valid, _F32), [2])
    past = g.mm(g.rsum(g.mul(hist, vf), [1]), rng.standard_normal((C * F, nd)) * 0.01)
    tk = g.mul(g.mean(g.cast(tokv, _F32), [1], keep=1), g.c(rng.standard_normal((1, nd)) * 0.01))
    ident = g.mm(idv, rng.standard_normal((N_ID, nd)) * 0.01)
    side = g.add(g.mm(ctx, rng.standard_normal((D_FEAT, nd)) * 0.01), past, tk, ident, g.c(bias[None]))
    rows = g.op("Tanh", g.add(pre, g.unsq(side, [1])))
    g.out(rows, "rows", _F32, [1, C, nd])
    h = g.op("Tanh", g.add(g.mm(ctx, rng.standard_normal((D_FEAT, HH)) * 0.05),
                           g.mm(idv, rng.standard_normal((N_ID, HH)) * 0.05)))
    g.out(h, "h", _F32, [1, HH])
    return g.model()


def _det_flow(rng, nf):
    """The flow model: noise and `h` to the flow columns of the step's C rows."""
    g = _G("det_flow")
    h = g.inp("h", _F32, [1, HH])
    x0 = g.inp("x0", _F32, [1, FLOW_D])
    s = g.add(g.mm(h, rng.standard_normal((HH, C * nf)) * 0.1),
              g.mm(x0, rng.standard_normal((FLOW_D, C * nf)) * 0.3))
    g.out(g.reshape(g.op("Tanh", s), [1, C, nf]), "flow", _F32, [1, C, nf])
    return g.model()


def _head_ctx(rng):
    """The head context model: mixes everything into `g` (which also passes the newest slow and
    fast points through), a new hidden state and code probabilities."""
    S, nc = HEAD["S"], max(1, HEAD["ncode"])
    hid_n = int(np.prod(HEAD["hid_shape"]))
    g = _G("head_ctx")
    f = g.inp("f", _F32, [1, 1, C, 3, D_FEAT])
    hh = g.inp("hh", _F32, [1, 1, HH])
    sh = g.inp("shist", _F32, [1, 1, S, 3])
    fh = g.inp("fhist", _F32, [1, 1, S, 3])
    lp = g.inp("lprev", _F32, [1, 1])
    tok = g.inp("tok", _I64, [1, 1])
    idt = g.inp("idt", _F32, [1, N_ID_HEAD])
    hid = g.inp("hid", _F32, list(HEAD["hid_shape"]))
    pose = g.inp("pose_deg", _F32, [1, 3])
    k0 = g.inp("k0", _F32, [1])

    def w(n, s):
        return rng.standard_normal((n, G_CTX)) * s

    parts = [
        g.mm(g.mean(f, [1, 2, 3]), w(D_FEAT, 0.05)),
        g.mm(g.reshape(hh, [1, HH]), w(HH, 0.1)),
        g.mm(g.reshape(sh, [1, 3 * S]), w(3 * S, 0.1)),
        g.mm(g.reshape(fh, [1, 3 * S]), w(3 * S, 0.1)),
        g.mm(lp, w(1, 0.05)),
        g.mm(g.op("Sin", g.scale(g.cast(tok, _F32), 0.1)), w(1, 0.1)),
        g.mm(idt, w(N_ID_HEAD, 0.02)),
        g.mm(g.reshape(hid, [1, hid_n]), w(hid_n, 0.2)),
        g.mm(pose, w(3, 0.01)),
        g.mm(g.unsq(k0, [1]), w(1, 0.1)),
        g.c(rng.standard_normal((1, G_CTX)) * 0.1),
    ]
    t = g.op("Tanh", g.add(*parts))
    s_last = g.reshape(g.slice(sh, S - 1, S, 2), [1, 3])
    f_last = g.reshape(g.slice(fh, S - 1, S, 2), [1, 3])
    g.out(g.op("Concat", t, s_last, f_last, axis=1), "g", _F32, [1, G_CTX + 6])
    new_hid = g.reshape(g.op("Tanh", g.mm(t, rng.standard_normal((G_CTX, hid_n)) * 0.5)),
                        list(HEAD["hid_shape"]))
    g.out(new_hid, "hid_out", _F32, list(HEAD["hid_shape"]))
    g.out(g.op("Softmax", g.mm(t, rng.standard_normal((G_CTX, nc))), axis=1), "pr", _F32, [1, nc])
    return g.model()


def _head_draw(rng):
    """The head draw model: deltas that pull the newest points back towards rest, plus noise
    from "x0" and a little of the context and code; and the next carried log value."""
    nk, nkf, nc = HEAD["nk"], HEAD["nkf"], max(1, HEAD["ncode"])
    nx0 = 1 + 3 * nkf + 3 * nk
    g = _G("head_draw")
    gi = g.inp("g", _F32, [1, G_CTX + 6])
    code = g.inp("code", _I64, [1])
    u = g.inp("u", _F32, [1])
    x0 = g.inp("x0", _F32, [1, nx0])
    lpn = g.inp("lpn", _F32, [1])
    t = g.slice(gi, 0, G_CTX, 1)
    s_last = g.slice(gi, G_CTX, G_CTX + 3, 1)
    f_last = g.slice(gi, G_CTX + 3, G_CTX + 6, 1)
    emb = g.op("Gather", g.c(rng.standard_normal((nc, 8)) * 0.5), code, axis=0)   # (1, 8)
    uu, lp = g.unsq(u, [1]), g.unsq(lpn, [1])
    mix = g.op("Tanh", g.mm(g.op("Concat", t, emb, uu, lp, axis=1),
                            rng.standard_normal((G_CTX + 10, 3 * nkf + 3 * nk)) * 0.3))
    mix_f = g.slice(mix, 0, 3 * nkf, 1)
    mix_s = g.slice(mix, 3 * nkf, 3 * nkf + 3 * nk, 1)
    nz_f = g.slice(x0, 1, 1 + 3 * nkf, 1)
    nz_s = g.slice(x0, 1 + 3 * nkf, nx0, 1)
    back_f = g.scale(g.op("Tile", f_last, g.i64([1, nkf])), -0.4 / nkf)
    back_s = g.scale(g.op("Tile", s_last, g.i64([1, nk])), -0.15 / nk)
    dfa = g.add(g.scale(nz_f, 0.004), g.scale(mix_f, 0.001), back_f)
    dsl = g.add(g.scale(nz_s, 0.01), g.scale(mix_s, 0.002), back_s)
    g.out(g.reshape(dfa, [1, nkf, 3]), "dfa", _F32, [1, nkf, 3])
    g.out(g.reshape(dsl, [1, nk, 3]), "dsl", _F32, [1, nk, 3])
    wob = g.op("Tanh", g.add(g.rsum(mix, [1], keep=1), uu, g.slice(x0, 0, 1, 1)))
    lk = g.add(g.c([[L_MU]]), g.scale(g.add(g.scale(lp, 0.8), g.scale(wob, 0.2)), L_SD))
    g.out(lk, "lk", _F32, [1, 1])
    return g.model()


def _warp(g, P, pp, kd, ks):
    """Backward warp of the canvas points `P` (G, 2): each point moves by the keypoint offsets
    ks - kd, weighted by a Gaussian of its distance to the target keypoints kd (n, 21, 2)."""
    diff = g.op("Sub", ks, kd)
    pk = g.op("MatMul", P, g.op("Transpose", kd, perm=[0, 2, 1]))         # (n, G, 21)
    kk = g.unsq(g.rsum(g.mul(kd, kd), [2]), [1])                           # (n, 1, 21)
    d2 = g.add(g.op("Sub", pp, g.scale(pk, 2.0)), kk)
    w = g.op("Exp", g.scale(d2, -1.0 / SIGMA2))
    grid = g.add(P, g.op("MatMul", w, diff))
    return g.reshape(grid, [-1, GRID, GRID, 2]), w


def _motion(rng):
    g = _G("motion")
    f32 = g.inp("f32", _F32, [1, 4, 16, 16])
    x_s = g.inp("x_s", _F32, [1, 21, 3])
    x_d = g.inp("x_d", _F32, ["n", 21, 3])
    bf = g.inp("bf32", _F32, ["n", 8])
    xk = g.inp("xk", _F32, ["n", 21, 3])
    cen = (np.arange(GRID) * 2 + 1) / GRID - 1.0
    yy, xx = np.meshgrid(cen, cen, indexing="ij")
    Pn = np.stack([xx.ravel(), yy.ravel()], axis=1)
    P = g.c(Pn)
    pp = g.c((Pn * Pn).sum(axis=1, keepdims=True))
    kd = g.slice(x_d, 0, 2, 2)
    grid, w = _warp(g, P, pp, kd, g.slice(x_s, 0, 2, 2))
    gm, _ = _warp(g, P, pp, kd, g.slice(xk, 0, 2, 2))
    occ = g.op("Sigmoid", g.reshape(g.rsum(w, [2]), [-1, 1, GRID, GRID]))
    z = g.op("Tanh", g.add(g.mm(bf, rng.standard_normal((8, 8)) * 0.3), g.mean(f32, [0, 1, 2, 3])))
    y0 = g.op("Tanh", g.mm(g.mean(g.op("Sub", x_d, xk), [1]), rng.standard_normal((3, 4))))
    g.out(grid, "grid64", _F32, ["n", GRID, GRID, 2])
    g.out(occ, "occ", _F32, ["n", 1, GRID, GRID])
    g.out(z, "z", _F32, ["n", 8])
    g.out(y0, "y0", _F32, ["n", 4])
    g.out(gm, "gm64", _F32, ["n", GRID, GRID, 2])
    return g.model()


def _lite():
    """The lite model: the warped image, its gain nudged by every other input, clipped."""
    g = _G("lite")
    wrgb = g.inp("wrgb", _F32, ["n", 3, CANVAS, CANVAS])
    grid = g.inp("grid64", _F32, ["n", GRID, GRID, 2])
    occ = g.inp("occ", _F32, ["n", 1, GRID, GRID])
    y0 = g.inp("y0", _F32, ["n", 4])
    z = g.inp("z", _F32, ["n", 8])
    f128 = g.inp("f128", _F32, [1, 4, 8, 8])
    s = g.add(g.mean(grid, [1, 2, 3]), g.mean(occ, [1, 2, 3]), g.mean(y0, [1]), g.mean(z, [1]),
              g.mean(f128, [0, 1, 2, 3]))
    gain = g.reshape(g.add(g.c(1.0), g.scale(g.op("Tanh", s), 0.01)), [-1, 1, 1, 1])
    o = g.op("Clip", g.mul(wrgb, gain), g.c(-1.0), g.c(1.0))
    g.out(o, "o", _F32, ["n", 3, CANVAS, CANVAS])
    return g.model()


# ---------------------------------------------------------------------------------------------
# Pictures (values in [-1, 1], channel first, RGB)

_BG = (70, 95, 125)
_SKIN = (226, 186, 160)
_LIPS = (176, 78, 88)
_DARK = (60, 20, 30)
_TEETH = (236, 232, 222)
_WHITE = (246, 244, 240)
_IRIS = (70, 110, 80)
_PUPIL = (20, 20, 24)
_BROW = (95, 65, 45)
_LASH = (50, 35, 30)


def _col(rgb):
    return (np.asarray(rgb, np.float32) / 127.5 - 1.0)[:, None, None]


def _ell(yy, xx, cy, cx, ry, rx, feather=1.5):
    """Soft inside-ness of an ellipse, in [0, 1], with an edge about `feather` pixels wide."""
    r = np.sqrt(((xx - cx) / rx) ** 2 + ((yy - cy) / ry) ** 2)
    return np.clip((1.0 - r) * min(rx, ry) / feather + 0.5, 0.0, 1.0).astype(np.float32)


def _paint(img, m, rgb):
    img *= 1.0 - m
    img += m * _col(rgb)


def _grid(roi, shape):
    """Canvas pixel coordinates (rows, columns) of the pixel centres of a patch over `roi`."""
    top, bottom, left, right = roi
    h, w = shape
    ys = top + (np.arange(h) + 0.5) * (bottom - top) / h
    xs = left + (np.arange(w) + 0.5) * (right - left) / w
    return np.meshgrid(ys, xs, indexing="ij")


def _mouth(img, yy, xx, o):
    _paint(img, _ell(yy, xx, 341 + 6 * o, 256, 10 + 14 * o, 50), _LIPS)
    _paint(img, _ell(yy, xx, 342 + 6 * o, 256, 1.5 + 12 * o, 40), _DARK)
    if o > 0.15:
        _paint(img, _ell(yy, xx, 338, 256, 3 * o, 30) * _ell(yy, xx, 342 + 6 * o, 256, 1.5 + 12 * o, 40),
               _TEETH)


def _eye(img, yy, xx, cx, c):
    _paint(img, _ell(yy, xx, 210, cx, 13, 26), _WHITE)
    _paint(img, _ell(yy, xx, 211, cx, 9, 9) * _ell(yy, xx, 210, cx, 13, 26), _IRIS)
    _paint(img, _ell(yy, xx, 211, cx, 4, 4), _PUPIL)
    if c > 0:
        lid_edge = 197.0 + 27.0 * c
        lid = np.clip(lid_edge - yy + 0.5, 0.0, 1.0) * _ell(yy, xx, 210, cx, 15, 29)
        _paint(img, lid, _SKIN)
        _paint(img, np.clip(1.5 - np.abs(yy - lid_edge), 0.0, 1.0) * _ell(yy, xx, 210, cx, 14, 27), _LASH)


def _face():
    yy, xx = np.meshgrid(np.arange(CANVAS) + 0.5, np.arange(CANVAS) + 0.5, indexing="ij")
    img = np.empty((3, CANVAS, CANVAS), np.float32)
    img[...] = _col(_BG)
    img += (yy / CANVAS * 0.15).astype(np.float32)
    _paint(img, _ell(yy, xx, 270, 256, 190, 150, 3.0), _SKIN)
    for cx in (190, 322):
        _paint(img, _ell(yy, xx, 176, cx, 5, 30), _BROW)
        _eye(img, yy, xx, cx, 0.0)
    _paint(img, _ell(yy, xx, 287, 256, 12, 16, 6.0) * 0.35, _DARK)
    _mouth(img, yy, xx, 0.0)
    return np.clip(img, -1.0, 1.0)


def _mouth_patch(o):
    yy, xx = _grid(BANK_ROI, MOUTH_PATCH)
    img = np.empty((3,) + MOUTH_PATCH, np.float32)
    img[...] = _col(_SKIN)
    _mouth(img, yy, xx, float(o))
    return img


def _mouth_mask():
    yy, xx = _grid(BANK_ROI, MOUTH_PATCH)
    return _ell(yy, xx, 346, 256, 38, 62, 10.0)


def _eye_patch(c):
    yy, xx = _grid(EYE_ROI, EYE_PATCH)
    img = np.empty((3,) + EYE_PATCH, np.float32)
    img[...] = _col(_SKIN)
    for cx in (190, 322):
        _eye(img, yy, xx, cx, float(c))
    return img


def _eye_mask(side):
    yy, xx = _grid(EYE_ROI, EYE_PATCH)
    return _ell(yy, xx, 210, (190, 322)[side], 20, 36, 6.0)


# ---------------------------------------------------------------------------------------------
# Command line


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python -m tools.s2u_gen", description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("pack", help="write a pack directory")
    p.add_argument("path")
    p.add_argument("--variant", choices=PACK_VARIANTS)
    p.add_argument("--no-flow", action="store_true", help="no detail flow model")
    p.add_argument("--no-renderer", action="store_true", help="no motion and lite graph files")
    i = sub.add_parser("identity", help="write an identity archive")
    i.add_argument("path")
    i.add_argument("--variant", choices=IDENTITY_VARIANTS)
    v = sub.add_parser("avatar", help="write a whole s2u avatar (an IMX avatar file)")
    v.add_argument("path")
    v.add_argument("--dir", action="store_true", help="write a directory instead of one file")
    a = ap.parse_args(argv)
    if a.what == "pack":
        out = make_pack(a.path, variant=a.variant, flow=not a.no_flow, renderer=not a.no_renderer)
    elif a.what == "avatar":
        out = make_avatar(a.path, form="dir" if a.dir else "imx")
    else:
        out = make_identity(a.path, variant=a.variant)
    print(out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
