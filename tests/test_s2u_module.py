"""The s2u host package: what loading it imports, its constants, and that it works without
ONNX Runtime, OpenCV and the pose function (in a child interpreter that cannot import them)."""

import json
import math
import subprocess
import sys
import textwrap

import numpy as np

import velmoria._s2u.host as host

_BLOCKED_RUN = textwrap.dedent(
    """
    import importlib.abc, json, sys

    BLOCKED = ("onnxruntime", "cv2", "velmoria._s2u.posefold")

    class Blocker(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if any(name == b or name.startswith(b + ".") for b in BLOCKED):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, Blocker())
    pack_dir, identity_path = sys.argv[1], sys.argv[2]

    import numpy as np
    import velmoria._s2u.host as h

    out = {"loaded": sorted(m for m in BLOCKED if m in sys.modules)}
    out["item_seed"] = h.item_seed("abc")
    out["seed_of"] = h.seed_of("ab", "c")
    nn = h.NumpyNoise(h.item_seed("stream"))
    out["numpy_noise"] = [nn.code(np.array([[1.0, 3.0]])), nn.u().tolist(), nn.x0(3).tolist()]
    rn = h.RecNoise({"code": [2], "u": [0.25], "x0": [[0.5, -0.5]]})
    out["rec_noise"] = [rn.code(None), rn.u().tolist(), rn.x0(2).tolist()]
    ar = h.AR2Noise({"ar": [{"a1": 0.5, "a2": 0.1, "sig": 1.0}, {"a1": 0.0, "a2": 0.0, "sig": 2.0}]},
                    h.seed_of("eyes", 1))
    out["ar2"] = ar.rows(0, 5).tolist()
    out["bweights"] = h.bweights([0.0, 0.5], 3).tolist()
    idn = h.Identity(identity_path, None)
    out["planes"] = list(idn.planes.shape)
    out["retr"] = h.Retr(idn)(idn.bank_key[::-1]).tolist()

    def fails(call):
        try:
            call()
        except ImportError as e:
            return e.name
        return None

    out["pack"] = fails(lambda: h.Pack(pack_dir))
    out["session"] = fails(lambda: h.ort_session(pack_dir + "/det.onnx"))
    out["pose_track"] = fails(lambda: h.pose_track(None, idn, np.zeros((1, 69))))
    o = np.zeros((3, 8, 8), np.float32)
    gm = np.zeros((8, 8, 2), np.float32)
    out["composite"] = fails(lambda: h._composite(o, gm, (0.0, 512.0, 0.0, 512.0),
                                                  np.ones((3, 4, 4), np.float32),
                                                  np.ones((1, 4, 4), np.float32)))
    out["loaded_after"] = sorted(m for m in BLOCKED if m in sys.modules)
    print(json.dumps(out))
    """
)


def test_host_works_without_onnxruntime_opencv_and_posefold(s2u_pack, s2u_identity):
    r = subprocess.run([sys.executable, "-c", _BLOCKED_RUN, s2u_pack, str(s2u_identity)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["loaded"] == [] and out["loaded_after"] == []
    assert out["item_seed"] == 268521624 and out["seed_of"] == host.seed_of("ab", "c")
    # The same draws as in this (unblocked) interpreter.
    nn = host.NumpyNoise(host.item_seed("stream"))
    assert out["numpy_noise"] == [nn.code(np.array([[1.0, 3.0]])), nn.u().tolist(), nn.x0(3).tolist()]
    assert out["rec_noise"] == [2, [0.25], [[0.5, -0.5]]]
    ar = host.AR2Noise({"ar": [{"a1": 0.5, "a2": 0.1, "sig": 1.0}, {"a1": 0.0, "a2": 0.0, "sig": 2.0}]},
                       host.seed_of("eyes", 1))
    assert out["ar2"] == ar.rows(0, 5).tolist()
    np.testing.assert_allclose(out["bweights"], [[1 / 6, 4 / 6, 1 / 6, 0], [1 / 48, 23 / 48, 23 / 48, 1 / 48]])
    assert out["planes"] == [1, 12, 512, 512]
    assert out["retr"] == list(range(len(out["retr"])))[::-1]
    assert out["pack"] == "onnxruntime" and out["session"] == "onnxruntime"
    assert out["pose_track"] == "velmoria._s2u.posefold"
    assert out["composite"] == "cv2"


def test_loading_imports_numpy_and_the_standard_library_only():
    code = textwrap.dedent(
        """
        import sys
        before = set(sys.modules)
        import velmoria._s2u.host
        new = set(sys.modules) - before
        print("\\n".join(sorted(m for m in new if m.split(".")[0] not in sys.stdlib_module_names)))
        """
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    foreign = [m for m in r.stdout.split() if m.split(".")[0] not in ("numpy", "velmoria")]
    assert foreign == []
    ours = [m for m in r.stdout.split() if m.startswith("velmoria")]
    assert "velmoria._s2u.posefold" not in ours
    assert all(m in ("velmoria", "velmoria._s2u") or m.startswith("velmoria._s2u.host") for m in ours), ours


def test_constants():
    assert (host.HOP, host.C, host.SWIN, host.TW, host.BURN, host.LEGACY_TRUNK_CROP_R) == (640, 4, 32000, 200, 200, 5)
    assert host.SP8 == 1598 / 199 == 8.030150753768844 and host.SP8 != 8
    assert host.GROUPS == ((0, 4), (4, 8), (8, 12))
    assert host.ROT == (63, 64, 65) and host.ROWS_L == (11, 13) and host.ROWS_R == (15, 16)
    assert host.RAD2DEG == 180 / math.pi == 57.29577951308232
    assert len(host.TBINS) == 14 and list(host.TBINS) == sorted(host.TBINS)
    for name in ("GROUPS", "TBINS", "ROT", "ROWS_L", "ROWS_R"):
        assert isinstance(getattr(host, name), tuple)
    k = lambda t: int(np.searchsorted(host.TBINS, t, side="right")) - 1  # noqa: E731
    assert [k(0), k(124), k(125), k(10**9 - 1), k(10**9)] == [0, 11, 12, 12, 13]


def test_every_name_is_offered_at_the_top():
    names = """HOP C SWIN TW SP8 GROUPS TBINS RAD2DEG BURN ROT LEGACY_TRUNK_CROP_R ROWS_L ROWS_R
        _md5 item_seed seed_of f16rt zscore_native _Np bweights tau_feat path_delta rotvec_to_rotmat
        ort_session trunk_exact cone compose _composite pose_track Pack E3Params Identity EyeMap XCal
        NumpyNoise RecNoise AR2Noise EncPair Enc DetS HeadL E3COpen E3XBOpen Retr Renderer""".split()
    assert [n for n in names if not hasattr(host, n)] == []
    assert host.AR2Noise.BLOCK == 1024
    assert issubclass(host.E3XBOpen, host.E3COpen)


def test_no_submodule_name_shadows_another():
    import importlib

    subs = ["consts", "seeds", "pack", "encoder", "noise", "motion", "retrieval", "splines", "eyeparams",
            "eyes", "compose", "warp", "composite", "render", "pose"]
    for sub in subs:
        mod = importlib.import_module(f"velmoria._s2u.host.{sub}")
        for name in mod.__all__:
            assert getattr(host, name) is getattr(mod, name), f"{sub}.{name}"
