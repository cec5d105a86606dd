"""Tiny but real LiteRT models for the mirovex-2 host tests.

The files written here load in ``ai_edge_litert.interpreter.Interpreter`` and offer the
five signatures of a mirovex-2 model set at its real geometry:

    signature  inputs (float32)                                output "output_0" (float32)
    enc        "args_0" (1, 35200)                             (1, 44, 16) audio features
    tok14      "args_0" (1, 44, 16)                            (14, 16, 384) audio tokens
    step       "args_0" history (1, 16, 16, 90, 52),           (1, 16, 90, 52) next latent
               "args_1" token (1, 16, 384)
    dec16      "args_0" (16, 36, 90, 52)                       (16, 3, 720, 416) in [0, 1]
    dec8       "args_0" (8, 36, 90, 52)                        (8, 3, 720, 416) in [0, 1]

Every output depends on its inputs. Audio energy flows through the chain: feature
column 0 is the RMS of each 800-sample frame, token row 0 carries it, latent channel 0
follows it (smoothed by the history), and the decoder reads the plane means of latent
channels 0 and 16 and the phase planes. With ``face=True`` the decoder draws a simple
face whose mouth opens with that energy (the rest of the face keeps its colour); otherwise
it paints a colour field mixed from all 36 input planes.

The step's input names are configurable (``step_names``, ``step_hist_rank``) so that
callers can exercise every way of telling the history from the token.

Models are written with the ``tflite`` schema package on top of ``flatbuffers``.
"""

from __future__ import annotations

import importlib
import os

import flatbuffers
import numpy as np
from tflite.BuiltinOperator import BuiltinOperator as _Op
from tflite.BuiltinOptions import BuiltinOptions as _Opt
from tflite.TensorType import TensorType as _TT


def _schema(name):
    # The package re-exports each class under its module's name; load the modules themselves.
    return importlib.import_module("tflite." + name)


_Buffer, _Model, _Operator, _OperatorCode, _SignatureDef, _SubGraph, _Tensor, _TensorMap = map(
    _schema, ["Buffer", "Model", "Operator", "OperatorCode", "SignatureDef", "SubGraph", "Tensor", "TensorMap"]
)
_AddOpts, _SubOpts, _MulOpts, _DivOpts, _ReshapeOpts, _TransposeOpts, _SliceOpts = map(
    _schema,
    ["AddOptions", "SubOptions", "MulOptions", "DivOptions", "ReshapeOptions", "TransposeOptions", "SliceOptions"],
)
_ConcatOpts, _FCOpts, _ReducerOpts, _ResizeOpts = map(
    _schema, ["ConcatenationOptions", "FullyConnectedOptions", "ReducerOptions", "ResizeBilinearOptions"]
)

__all__ = [
    "write_combined",
    "write_split",
    "write_int8_variant",
    "canon_latent",
    "SIGS",
    "MOUTH_BOX",
]

SIGS = ("enc", "tok14", "step", "dec16", "dec8")

# Geometry of the host.
TEMPO = 35200
FRAMES = 44  # 800-sample frames in one stretched window
FEAT = 16
NTOK = 14
NA, CA = 16, 384
LC, LH, LW = 16, 90, 52
PLANE = LH * LW
CTX = 16
FH, FW = 720, 416
DEC_CH = 2 * LC + 4

# Working resolution of the face decoder (the frame is 4x this).
_WH, _WW = FH // 4, FW // 4


# --------------------------------------------------------------------------- writer


class _Graph:
    """One subgraph: tensors, operators and the signature's named inputs/outputs."""

    def __init__(self, model: "_ModelWriter", key: str):
        self.m = model
        self.key = key
        self.tensors: list[tuple[str, tuple, int, int]] = []  # name, shape, type, buffer
        self.ops: list[tuple[int, list[int], list[int], int, object]] = []
        self.inputs: list[tuple[str, int]] = []
        self.outputs: list[tuple[str, int]] = []

    # tensors
    def _tensor(self, shape, ttype=_TT.FLOAT32, buf=0, name=None):
        idx = len(self.tensors)
        self.tensors.append((name or f"t{idx}", tuple(int(s) for s in shape), ttype, buf))
        return idx

    def shape(self, t):
        return self.tensors[t][1]

    def const(self, arr, name=None):
        arr = np.asarray(arr)
        if arr.dtype.kind == "f":
            arr, tt = arr.astype("<f4"), _TT.FLOAT32
        else:
            arr, tt = arr.astype("<i4"), _TT.INT32
        buf = self.m.buffer(arr.tobytes())
        return self._tensor(arr.shape, tt, buf, name)

    def input(self, name, shape):
        t = self._tensor(shape, name=name)
        self.inputs.append((name, t))
        return t

    def output(self, t, name="output_0"):
        self.outputs.append((name, t))

    # operators
    def _op(self, code, ins, out_shape, opts=None):
        out = self._tensor(out_shape)
        self.ops.append((self.m.opcode(code), list(ins), [out], *(opts or (_Opt.NONE, None))))
        return out

    def _scalar(self, v):
        # A Python int names a tensor; anything else is a float32 constant.
        return v if isinstance(v, int) else self.const(np.asarray(v, np.float32))

    def _binary(self, code, a, b, opts):
        a, b = self._scalar(a), self._scalar(b)
        shp = np.broadcast_shapes(self.shape(a), self.shape(b))
        return self._op(code, [a, b], shp, opts)

    def add(self, a, b):
        return self._binary(_Op.ADD, a, b, (_Opt.AddOptions, _AddOpts))

    def sub(self, a, b):
        return self._binary(_Op.SUB, a, b, (_Opt.SubOptions, _SubOpts))

    def mul(self, a, b):
        return self._binary(_Op.MUL, a, b, (_Opt.MulOptions, _MulOpts))

    def div(self, a, b):
        return self._binary(_Op.DIV, a, b, (_Opt.DivOptions, _DivOpts))

    def maximum(self, a, b):
        return self._binary(_Op.MAXIMUM, a, b, None)

    def minimum(self, a, b):
        return self._binary(_Op.MINIMUM, a, b, None)

    def clamp(self, x, lo, hi):
        return self.maximum(self.minimum(x, hi), lo)

    def unary(self, code, x):
        return self._op(code, [x], self.shape(x))

    def reshape(self, x, shape):
        shape = tuple(int(s) for s in shape)
        assert int(np.prod(shape)) == int(np.prod(self.shape(x))), (shape, self.shape(x))
        s = self.const(np.array(shape, np.int32))
        return self._op(_Op.RESHAPE, [x, s], shape, (_Opt.ReshapeOptions, _ReshapeOpts))

    def transpose(self, x, perm):
        p = self.const(np.array(perm, np.int32))
        shp = tuple(self.shape(x)[i] for i in perm)
        return self._op(_Op.TRANSPOSE, [x, p], shp, (_Opt.TransposeOptions, _TransposeOpts))

    def mean(self, x, axes, keep=False):
        shp = list(self.shape(x))
        axes = [a % len(shp) for a in axes]
        out = [1 if i in axes else d for i, d in enumerate(shp)] if keep else [
            d for i, d in enumerate(shp) if i not in axes
        ]
        a = self.const(np.array(axes, np.int32))
        return self._op(_Op.MEAN, [x, a], out, (_Opt.ReducerOptions, (_ReducerOpts, {"KeepDims": keep})))

    def fc(self, x, w, bias=None):
        """x (N, K) times w (M, K) transposed, plus bias (M,): (N, M)."""
        n, k = self.shape(x)
        w = np.asarray(w, np.float32)
        assert w.shape[1] == k
        ins = [x, self.const(w)]
        ins.append(self.const(np.asarray(bias, np.float32)) if bias is not None else -1)
        return self._op(_Op.FULLY_CONNECTED, ins, (n, w.shape[0]), (_Opt.FullyConnectedOptions, _FCOpts))

    def slice(self, x, begin, size):
        b = self.const(np.array(begin, np.int32))
        s = self.const(np.array(size, np.int32))
        return self._op(_Op.SLICE, [x, b, s], size, (_Opt.SliceOptions, _SliceOpts))

    def concat(self, xs, axis):
        shp = list(self.shape(xs[0]))
        shp[axis] = sum(self.shape(t)[axis] for t in xs)
        return self._op(
            _Op.CONCATENATION, xs, shp, (_Opt.ConcatenationOptions, (_ConcatOpts, {"Axis": axis}))
        )

    def resize(self, x, hw):
        n, _, _, c = self.shape(x)
        s = self.const(np.array(hw, np.int32))
        opts = (_Opt.ResizeBilinearOptions, (_ResizeOpts, {"HalfPixelCenters": True}))
        return self._op(_Op.RESIZE_BILINEAR, [x, s], (n, hw[0], hw[1], c), opts)

    def upsample_planes(self, x, hw):
        """(B, C, H, W) -> (B, C, h, w), bilinear, every plane on its own."""
        b, c, h, w = self.shape(x)
        y = self.resize(self.reshape(x, (b * c, h, w, 1)), hw)
        return self.reshape(y, (b, c, hw[0], hw[1]))


class _ModelWriter:
    def __init__(self, description="velmoria test model"):
        self.description = description
        self.buffers: list[bytes] = [b""]
        self.opcodes: list[int] = []
        self.graphs: list[_Graph] = []

    def buffer(self, data: bytes) -> int:
        self.buffers.append(data)
        return len(self.buffers) - 1

    def opcode(self, code: int) -> int:
        if code not in self.opcodes:
            self.opcodes.append(code)
        return self.opcodes.index(code)

    def graph(self, key: str) -> _Graph:
        g = _Graph(self, key)
        self.graphs.append(g)
        return g

    # serialisation
    @staticmethod
    def _ivec(b, start, vals):
        start(b, len(vals))
        for v in reversed(vals):
            b.PrependInt32(v)
        return b.EndVector()

    @staticmethod
    def _ovec(b, start, offs):
        start(b, len(offs))
        for o in reversed(offs):
            b.PrependUOffsetTRelative(o)
        return b.EndVector()

    @staticmethod
    def _bytes(b, data: bytes):
        # 16-byte aligned payload so that kernels may read floats in place.
        b.StartVector(1, len(data), 16)
        b.head = b.head - len(data)
        b.Bytes[b.head : b.head + len(data)] = data
        b.vectorNumElems = len(data)
        return b.EndVector()

    @staticmethod
    def _options(b, spec):
        mod, fields = (spec, {}) if not isinstance(spec, tuple) else spec
        name = mod.__name__.rsplit(".", 1)[-1]
        getattr(mod, name + "Start")(b)
        for field, val in fields.items():
            getattr(mod, name + "Add" + field)(b, val)
        return getattr(mod, name + "End")(b)

    def _graph(self, b, g: _Graph):
        tens = []
        for name, shape, ttype, buf in g.tensors:
            nm = b.CreateString(name)
            shp = self._ivec(b, _Tensor.TensorStartShapeVector, list(shape))
            _Tensor.TensorStart(b)
            _Tensor.TensorAddShape(b, shp)
            _Tensor.TensorAddType(b, ttype)
            _Tensor.TensorAddBuffer(b, buf)
            _Tensor.TensorAddName(b, nm)
            tens.append(_Tensor.TensorEnd(b))
        ops = []
        for opidx, ins, outs, otype, ospec in g.ops:
            iv = self._ivec(b, _Operator.OperatorStartInputsVector, ins)
            ov = self._ivec(b, _Operator.OperatorStartOutputsVector, outs)
            opt = self._options(b, ospec) if ospec is not None else None
            _Operator.OperatorStart(b)
            _Operator.OperatorAddOpcodeIndex(b, opidx)
            _Operator.OperatorAddInputs(b, iv)
            _Operator.OperatorAddOutputs(b, ov)
            if opt is not None:
                _Operator.OperatorAddBuiltinOptionsType(b, otype)
                _Operator.OperatorAddBuiltinOptions(b, opt)
            ops.append(_Operator.OperatorEnd(b))
        tv = self._ovec(b, _SubGraph.SubGraphStartTensorsVector, tens)
        iv = self._ivec(b, _SubGraph.SubGraphStartInputsVector, [t for _, t in g.inputs])
        ov = self._ivec(b, _SubGraph.SubGraphStartOutputsVector, [t for _, t in g.outputs])
        opv = self._ovec(b, _SubGraph.SubGraphStartOperatorsVector, ops)
        nm = b.CreateString(g.key)
        _SubGraph.SubGraphStart(b)
        _SubGraph.SubGraphAddTensors(b, tv)
        _SubGraph.SubGraphAddInputs(b, iv)
        _SubGraph.SubGraphAddOutputs(b, ov)
        _SubGraph.SubGraphAddOperators(b, opv)
        _SubGraph.SubGraphAddName(b, nm)
        return _SubGraph.SubGraphEnd(b)

    def _tmaps(self, b, pairs, start):
        maps = []
        for name, t in pairs:
            nm = b.CreateString(name)
            _TensorMap.TensorMapStart(b)
            _TensorMap.TensorMapAddName(b, nm)
            _TensorMap.TensorMapAddTensorIndex(b, t)
            maps.append(_TensorMap.TensorMapEnd(b))
        return self._ovec(b, start, maps)

    def to_bytes(self) -> bytes:
        size = sum(len(d) + 32 for d in self.buffers) + (1 << 16)
        b = flatbuffers.Builder(size)
        bufs = []
        for data in self.buffers:
            dv = self._bytes(b, data) if data else None
            _Buffer.BufferStart(b)
            if dv is not None:
                _Buffer.BufferAddData(b, dv)
            bufs.append(_Buffer.BufferEnd(b))
        codes = []
        for code in self.opcodes:
            _OperatorCode.OperatorCodeStart(b)
            _OperatorCode.OperatorCodeAddDeprecatedBuiltinCode(b, min(code, 127))
            _OperatorCode.OperatorCodeAddBuiltinCode(b, code)
            _OperatorCode.OperatorCodeAddVersion(b, 1)
            codes.append(_OperatorCode.OperatorCodeEnd(b))
        graphs = [self._graph(b, g) for g in self.graphs]
        sigs = []
        for i, g in enumerate(self.graphs):
            iv = self._tmaps(b, g.inputs, _SignatureDef.SignatureDefStartInputsVector)
            ov = self._tmaps(b, g.outputs, _SignatureDef.SignatureDefStartOutputsVector)
            key = b.CreateString(g.key)
            _SignatureDef.SignatureDefStart(b)
            _SignatureDef.SignatureDefAddInputs(b, iv)
            _SignatureDef.SignatureDefAddOutputs(b, ov)
            _SignatureDef.SignatureDefAddSignatureKey(b, key)
            _SignatureDef.SignatureDefAddSubgraphIndex(b, i)
            sigs.append(_SignatureDef.SignatureDefEnd(b))
        bv = self._ovec(b, _Model.ModelStartBuffersVector, bufs)
        cv = self._ovec(b, _Model.ModelStartOperatorCodesVector, codes)
        gv = self._ovec(b, _Model.ModelStartSubgraphsVector, graphs)
        sv = self._ovec(b, _Model.ModelStartSignatureDefsVector, sigs)
        desc = b.CreateString(self.description)
        _Model.ModelStart(b)
        _Model.ModelAddVersion(b, 3)
        _Model.ModelAddOperatorCodes(b, cv)
        _Model.ModelAddSubgraphs(b, gv)
        _Model.ModelAddDescription(b, desc)
        _Model.ModelAddBuffers(b, bv)
        _Model.ModelAddSignatureDefs(b, sv)
        b.Finish(_Model.ModelEnd(b), file_identifier=b"TFL3")
        return bytes(b.Output())


# --------------------------------------------------------------------------- models


def _rng(*key) -> np.random.Generator:
    return np.random.default_rng([0x6D32] + [int(k) for k in key])


def _enc(m: _ModelWriter, variant: int):
    """Audio (1, 35200) -> features (1, 44, 16): column 0 is the RMS of each frame."""
    g = m.graph("enc")
    x = g.input("args_0", (1, TEMPO))
    fr = g.reshape(x, (FRAMES, TEMPO // FRAMES))
    rms = g.unary(_Op.SQRT, g.mean(g.mul(fr, fr), [1], keep=True))
    w = _rng(1, variant).normal(0.0, 1.0, (FEAT - 1, TEMPO // FRAMES)) * (2.0 / np.sqrt(TEMPO // FRAMES))
    proj = g.unary(_Op.TANH, g.fc(fr, w))
    g.output(g.reshape(g.concat([rms, proj], 1), (1, FRAMES, FEAT)))


def _tok(m: _ModelWriter):
    """Features (1, 44, 16) -> 14 tokens (14, 16, 384); token t averages its stretch of frames."""
    g = m.graph("tok14")
    f = g.input("args_0", (1, FRAMES, FEAT))
    ft = g.transpose(g.reshape(f, (FRAMES, FEAT)), (1, 0))  # (16, 44)
    w = np.zeros((NTOK, FRAMES), np.float32)
    for t in range(NTOK):
        a, b = (t * FRAMES) // NTOK, ((t + 1) * FRAMES + NTOK - 1) // NTOK
        w[t, a:b] = 1.0 / (b - a)
    tok = g.reshape(g.transpose(g.fc(ft, w), (1, 0)), (NTOK, NA, 1))  # (14, 16, 1)
    r = _rng(2)
    scale = np.sign(r.normal(size=(NA, 1))) * (0.5 + r.random((NA, 1))) + 0.3 * r.normal(size=(NA, CA))
    bias = 0.1 * r.normal(size=(NA, CA))
    scale[0], bias[0] = 1.0, 0.0  # row 0 carries the energy unchanged
    g.output(g.add(g.mul(tok, scale[None].astype(np.float32)), bias[None].astype(np.float32)))


def _step(m: _ModelWriter, names=("args_0", "args_1"), hist_rank=5):
    """History (1, 16, 16, 90, 52) and token (1, 16, 384) -> next latent (1, 16, 90, 52).

    latent[c] = a[c] * newest[c] + b[c] * mean_over_time[c] + mean(token[c]) * P[c]
    with a + b < 1, so the recurrence stays bounded; channel 0 smooths the energy.
    """
    hist_name, tok_name = names
    g = m.graph("step")
    hshape = (1, LC, CTX, LH, LW) if hist_rank == 5 else (1, LC, CTX, PLANE)
    ins = {hist_name: hshape, tok_name: (1, NA, CA)}
    # Declare the inputs in name order, the order the runtime lists them in.
    t = {n: g.input(n, s) for n, s in sorted(ins.items())}
    h = g.reshape(t[hist_name], (LC, CTX, PLANE))
    newest = g.reshape(g.slice(h, [0, CTX - 1, 0], [LC, 1, PLANE]), (LC, PLANE))
    avg = g.mean(h, [1])
    tv = g.reshape(g.mean(t[tok_name], [2]), (LC, 1))
    r = _rng(3)
    a = np.full((LC, 1), 0.5, np.float32)
    b = np.full((LC, 1), 0.3, np.float32)
    yy, xx = np.mgrid[0:LH, 0:LW].astype(np.float32)
    pat = np.empty((LC, PLANE), np.float32)
    for c in range(LC):
        fy, fx, ph = r.uniform(0.5, 3.0), r.uniform(0.5, 3.0), r.uniform(0, 2 * np.pi)
        pat[c] = (np.sin(2 * np.pi * (fy * yy / LH + fx * xx / LW) + ph)).ravel()
    a[0], b[0], pat[0] = 0.25, 0.0, 0.75
    lat = g.add(g.add(g.mul(newest, a), g.mul(avg, b)), g.mul(tv, pat))
    g.output(g.reshape(lat, (1, LC, LH, LW)))


def _mix_weights():
    """(3, 36) colour mix: every input plane weighs on every colour; phases differ clearly."""
    r = _rng(4)
    w = r.normal(0.0, 0.35, (3, DEC_CH))
    w[:, 2 * LC :] = np.array([[1.2, -0.6, 0.4, -1.0], [-0.8, 1.0, -0.4, 0.6], [0.5, -0.9, 1.1, -0.3]])
    return w.astype(np.float32)


def _mix_bias(variant=0):
    """(3,) colour bias of the decoders; ``variant`` shifts it, so that decoders of two
    variants can be told apart."""
    return (np.array([0.0, 0.1, -0.1]) + 0.5 * variant).astype(np.float32)


def _plane_mix(g: _Graph, x, batch, variant=0):
    """(B, 36, 90, 52) -> (B, 3, 90, 52): a per-pixel linear mix of all planes plus the
    variant's colour bias."""
    xt = g.transpose(g.reshape(x, (batch, DEC_CH, PLANE)), (0, 2, 1))
    y = g.fc(g.reshape(xt, (batch * PLANE, DEC_CH)), _mix_weights(), _mix_bias(variant))
    return g.reshape(g.transpose(g.reshape(y, (batch, PLANE, 3)), (0, 2, 1)), (batch, 3, LH, LW))


def _dec_field(m: _ModelWriter, key: str, batch: int, variant=0):
    g = m.graph(key)
    x = g.input("args_0", (batch, DEC_CH, LH, LW))
    col = g.add(g.mul(g.unary(_Op.LOGISTIC, _plane_mix(g, x, batch, variant)), 0.998), 0.001)
    g.output(g.upsample_planes(col, (FH, FW)))


def _extra(m: _ModelWriter, key: str):
    g = m.graph(key)
    g.output(g.mul(g.input("args_0", (1, 4)), 2.0))


# Face drawing ------------------------------------------------------------------------

_SKIN = np.array([0.93, 0.76, 0.64])
_BG = np.array([0.55, 0.66, 0.78])
_HAIR = np.array([0.28, 0.18, 0.11])
_SHIRT = np.array([0.22, 0.35, 0.55])
_LIP = np.array([0.78, 0.38, 0.40])
_MOUTH = np.array([0.30, 0.05, 0.08])

# Mouth geometry on the working grid (rows, columns of a 180 x 104 image).
_MOUTH_CY, _MOUTH_CX, _MOUTH_AX, _MOUTH_AY = 107.0, 52.0, 12.5, 9.0
# Frame rows and columns (full resolution) that hold the mouth at its widest opening.
MOUTH_BOX = (
    int(4 * (_MOUTH_CY - _MOUTH_AY)),
    int(4 * (_MOUTH_CY + _MOUTH_AY)) + 1,
    int(4 * (_MOUTH_CX - _MOUTH_AX)),
    int(4 * (_MOUTH_CX + _MOUTH_AX)) + 1,
)
_FACE_TINT = 0.04  # strength of the variant's colour bias on the face
_LIP_T = 2.2  # lip thickness around the opening, in working pixels
_MOUTH_MIN = 0.09  # fraction of the full height the mouth keeps when closed


def _ellipse(yy, xx, cy, cx, ay, ax):
    return ((yy - cy) / ay) ** 2 + ((xx - cx) / ax) ** 2 <= 1.0


def _face_base() -> np.ndarray:
    """The face without its mouth, (3, 180, 104), anti-aliased by 4x supersampling."""
    s = 4
    yy, xx = np.mgrid[0 : _WH * s, 0 : _WW * s].astype(np.float64)
    yy, xx = (yy + 0.5) / s, (xx + 0.5) / s
    img = np.empty((3,) + yy.shape)
    img[:] = _BG[:, None, None]

    def paint(mask, rgb):
        img[:, mask] = np.asarray(rgb)[:, None]

    paint((np.abs(xx - 52.0) < 13.0) & (yy > 120), _SKIN * 0.9)  # neck
    paint(_ellipse(yy, xx, 192.0, 52.0, 46.0, 62.0), _SHIRT)  # shoulders
    paint(_ellipse(yy, xx, 72.0, 52.0, 52.0, 40.0), _HAIR)  # hair behind the head
    paint(_ellipse(yy, xx, 80.0, 52.0, 48.0, 35.0), _SKIN)  # head
    paint(_ellipse(yy, xx, 80.0, 16.5, 8.0, 4.5) | _ellipse(yy, xx, 80.0, 87.5, 8.0, 4.5), _SKIN * 0.95)
    paint(_ellipse(yy, xx, 40.0, 52.0, 18.0, 36.0) & (yy < 46.0), _HAIR)  # fringe
    for cx in (38.0, 66.0):
        paint(_ellipse(yy, xx, 64.0, cx, 2.0, 8.0) & (yy < 64.5), _HAIR)  # brows
        paint(_ellipse(yy, xx, 74.0, cx, 4.6, 7.5), (0.98, 0.98, 0.97))  # eye white
        paint(_ellipse(yy, xx, 74.0, cx, 3.6, 3.6), (0.30, 0.22, 0.15))  # iris
        paint(_ellipse(yy, xx, 74.0, cx, 1.7, 1.7), (0.05, 0.05, 0.05))  # pupil
        paint(_ellipse(yy, xx, 72.6, cx + 1.3, 0.7, 0.7), (1.0, 1.0, 1.0))  # glint
    paint(_ellipse(yy, xx, 93.0, 52.0, 3.0, 5.0), _SKIN * 0.85)  # nose tip shadow
    paint(_ellipse(yy, xx, 89.0, 49.0, 2.5, 2.0) & (xx < 50.0), _SKIN * 0.9)
    paint(_ellipse(yy, xx, 95.0, 36.0, 5.0, 6.5) | _ellipse(yy, xx, 95.0, 68.0, 5.0, 6.5),
          _SKIN * 0.93 + np.array([0.06, 0.0, 0.0]))  # cheeks
    return img.reshape(3, _WH, s, _WW, s).mean(axis=(2, 4)).astype(np.float32)


def _dec_face(m: _ModelWriter, key: str, batch: int, variant=0):
    """Face decoder: the mouth opening follows channel 0 of the latents.

    opening = prev + (cur - prev) * w(phase), where cur/prev are the plane means of
    channels 0 and 16 and w = 1/4 .. 1 for phases 0 .. 3. Nothing else of the input
    reaches the picture: the variant's colour bias tints it by a constant, so the face
    keeps its colour from frame to frame and only the mouth moves.
    """
    g = m.graph(key)
    x = g.input("args_0", (batch, DEC_CH, LH, LW))
    xr = g.reshape(x, (batch, DEC_CH, PLANE))
    cur = g.mean(g.slice(xr, [0, 0, 0], [batch, 1, PLANE]), [2])  # (B, 1)
    prv = g.mean(g.slice(xr, [0, LC, 0], [batch, 1, PLANE]), [2])
    phm = g.mean(g.slice(xr, [0, 2 * LC, 0], [batch, 4, PLANE]), [2])  # (B, 4)
    w = g.fc(phm, np.array([[0.25, 0.5, 0.75, 1.0]], np.float32))  # (B, 1)
    energy = g.add(prv, g.mul(g.sub(cur, prv), w))
    # Speech RMS after the host's gain runs ~0.05 (quiet) to ~0.5 (loud).
    opening = g.clamp(g.mul(g.sub(energy, 0.02), 2.5), 0.0, 1.0)
    hgt = g.reshape(g.add(g.mul(opening, 1.0 - _MOUTH_MIN), _MOUTH_MIN), (batch, 1, 1, 1))

    yy, xx = np.mgrid[0:_WH, 0:_WW].astype(np.float32) + 0.5
    u = ((xx - _MOUTH_CX) / _MOUTH_AX) ** 2
    dy = np.abs(yy - _MOUTH_CY)
    # Inside of the mouth: (dy / (AY * hgt))^2 + u < 1, written as a soft edge.
    sharp = 10.0
    inv_in = g.div(1.0, g.mul(hgt, hgt))
    z_in = g.sub((1.0 - u)[None, None], g.mul(((dy / _MOUTH_AY) ** 2)[None, None], inv_in))
    m_in = g.unary(_Op.LOGISTIC, g.mul(z_in, sharp))
    # Lips: the same ellipse grown by the lip thickness.
    ax_l = _MOUTH_AX + _LIP_T
    u_l = ((xx - _MOUTH_CX) / ax_l) ** 2
    lip_h = g.add(g.mul(hgt, _MOUTH_AY), _LIP_T)
    inv_l = g.div(1.0, g.mul(lip_h, lip_h))
    z_l = g.sub((1.0 - u_l)[None, None], g.mul((dy**2)[None, None], inv_l))
    m_l = g.unary(_Op.LOGISTIC, g.mul(z_l, sharp))

    base = _face_base()[None]  # (1, 3, h, w)
    img = g.add(base, g.mul(m_l, (_LIP[:, None, None] - base).astype(np.float32)))
    img = g.add(img, g.mul(m_in, g.sub(_MOUTH[None, :, None, None].astype(np.float32), img)))
    tint = (_FACE_TINT * np.tanh(_mix_bias(variant)))[None, :, None, None].astype(np.float32)
    img = g.clamp(g.add(img, tint), 0.0, 0.999)
    g.output(g.upsample_planes(img, (FH, FW)))


# --------------------------------------------------------------------------- API


def _write(path, build, description):
    m = _ModelWriter(description)
    build(m)
    data = m.to_bytes()
    path = os.fspath(path)
    with open(path, "wb") as f:
        f.write(data)
    return path


def _decoders(m, face, sigs, variant=0):
    dec = _dec_face if face else _dec_field
    for key, b in (("dec16", 16), ("dec8", 8)):
        if key in sigs:
            dec(m, key, b, variant)


def write_combined(
    path,
    *,
    face=False,
    sigs=SIGS,
    step_names=("args_0", "args_1"),
    step_hist_rank=5,
    enc_variant=0,
    dec_variant=0,
    description="velmoria test combined model",
):
    """Write one .tflite offering the signatures in ``sigs``.

    Names outside SIGS get a small stand-alone signature ("args_0" (1, 4) -> twice it),
    for callers that must ignore signatures they do not know.

    ``step_names`` = (history input name, token input name); ``step_hist_rank`` 5
    declares the history as (1, 16, 16, 90, 52), 4 as (1, 16, 16, 4680) (the model
    then has no 5-dimensional input). ``enc_variant`` changes the encoder's
    projection weights (its RMS column stays the same); ``dec_variant`` the decoders'
    colour bias (the mouth of the face stays the same).
    """

    def build(m):
        if "enc" in sigs:
            _enc(m, enc_variant)
        if "tok14" in sigs:
            _tok(m)
        if "step" in sigs:
            _step(m, step_names, step_hist_rank)
        _decoders(m, face, sigs, dec_variant)
        for key in sigs:
            if key not in SIGS:
                _extra(m, key)

    return _write(path, build, description)


def write_split(shared_enc_path, identity_path, *, face=False):
    """Write the two-artifact split.

    The shared encoder offers "enc" only; the identity model offers all five, with an
    "enc" whose projection differs, so a caller can tell which encoder ran.
    """
    a = _write(shared_enc_path, lambda m: _enc(m, 1), "velmoria test shared encoder")
    b = write_combined(identity_path, face=face, enc_variant=2, description="velmoria test identity model")
    return a, b


def write_int8_variant(path, *, face=False, dec_variant=1, **kw):
    """The int8-decoder member: a float model like ``write_combined``'s whose decoders
    paint slightly different colours by default, so a caller can tell which file ran."""
    return write_combined(
        path, face=face, dec_variant=dec_variant, description="velmoria test combined model (q8gd)", **kw
    )


def canon_latent(seed=0) -> np.ndarray:
    """A smooth canon latent, 16 x 90 x 52 float32 values, flat (74880,).

    Channel 0 (the mouth energy) has a zero plane mean, so the history starts closed.
    """
    r = np.random.default_rng([0xCA70, int(seed)])
    yy, xx = np.mgrid[0:LH, 0:LW].astype(np.float64)
    out = np.zeros((LC, LH, LW))
    for c in range(LC):
        for _ in range(3):
            fy, fx = r.uniform(0.3, 2.5, 2)
            out[c] += r.uniform(0.3, 1.0) * np.sin(
                2 * np.pi * (fy * yy / LH + r.choice([-1, 1]) * fx * xx / LW) + r.uniform(0, 2 * np.pi)
            )
    out[0] -= out[0].mean()
    return out.astype(np.float32).ravel()
