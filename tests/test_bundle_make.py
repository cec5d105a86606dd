"""The test bundle builder produces bundles that the host loads in every form."""

import json
import sys
import types

import numpy as np
import pytest

from tools.bundles import isolate_host_env, make_bundle
from velmoria._mirovex2._host import bundle as hb


def _fake_gen():
    g = types.ModuleType("tools.litert_gen")

    def write_combined(path, *, face=False, sigs=("enc", "tok14", "step", "dec16", "dec8")):
        open(path, "wb").write(b"COMBINED" + bytes([face]))

    def write_split(enc, ident, *, face=False):
        open(enc, "wb").write(b"ENC")
        open(ident, "wb").write(b"ID" + bytes([face]))

    g.write_combined, g.write_split = write_combined, write_split
    g.canon_latent = lambda seed=0: np.full(74880, 0.5, np.float32)
    return g


@pytest.fixture
def gen(tmp_path, monkeypatch):
    isolate_host_env(monkeypatch, tmp_path)
    g = _fake_gen()
    import tools

    monkeypatch.setattr(tools, "litert_gen", g, raising=False)
    monkeypatch.setitem(sys.modules, "tools.litert_gen", g)
    logs = []
    monkeypatch.setattr(hb, "_elog", lambda *a: logs.append(" ".join(a)))
    yield logs
    hb._drop_staged()


@pytest.mark.parametrize("form", ["dir", "imx", "zip"])
@pytest.mark.parametrize("split", [False, True])
def test_made_bundle_loads(tmp_path, gen, form, split):
    b = make_bundle(tmp_path / "w", form=form, split=split, color={"kind": "lut"}, face=True)
    paths, nm, canon = hb.load_bundle(b)
    assert float(canon[0]) == 0.5
    assert json.loads(hb._member_bytes(b, ["color.json"])[1]) == {"kind": "lut"}
    if split:
        assert nm == "shared-enc.tflite+identity.tflite"
        assert [open(p, "rb").read() for p in paths] == [b"ENC", b"ID\x01"]
        assert "VERIFIED (bytes hashed) via co-located in" in gen[0]
    else:
        assert nm == "combined_litert.tflite"
        assert open(paths[0], "rb").read() == b"COMBINED\x01"


def test_manifest_override(tmp_path, gen):
    b = make_bundle(tmp_path, form="zip", split=True, manifest={"engine": "mirovex2"})
    assert json.loads(hb._member_bytes(b, ["manifest.json"])[1]) == {"engine": "mirovex2"}
    hb.load_bundle(b)
    assert gen[0].startswith("two-artifact split: base UNVERIFIED")


def test_with_generated_models(tmp_path, monkeypatch):
    from tools import litert_gen
    isolate_host_env(monkeypatch, tmp_path)
    b = make_bundle(tmp_path, form="imx", split=True)
    try:
        paths, nm, canon = hb.load_bundle(b)
        assert nm == "shared-enc.tflite+identity.tflite" and len(paths) == 2
        assert np.array_equal(canon, np.asarray(litert_gen.canon_latent(), np.float32).ravel())
    finally:
        hb._drop_staged()
