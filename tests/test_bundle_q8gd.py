"""Choice between the combined model and its int8-decoder variant."""

import json
import os
from importlib import metadata

import numpy as np
import pytest

from tools.bundles import isolate_host_env, pack_bundle, sha256_hex
from velmoria._mirovex2._host import bundle as hb

Q8 = b"int8 decoder variant"
FLOAT = b"float combined model"
Q8_SHA, FLOAT_SHA = sha256_hex(Q8), sha256_hex(FLOAT)
SERVING = " — serving combined_litert.tflite"
FLAGS = "processor\t: 0\nflags\t\t: fpu sse2 avx2 avx512_vnni avx_vnni\n"


def good_manifest(**blk):
    block = {"sha256": Q8_SHA, "base_member": "combined_litert.tflite", "base_sha256": FLOAT_SHA}
    block.update(blk)
    return {"members_sha256": {"combined_litert_q8gd.tflite": Q8_SHA, "combined_litert.tflite": FLOAT_SHA},
            "litert_q8gd": block}


@pytest.fixture
def bundle(tmp_path, monkeypatch):
    """A directory bundle whose variant is bound, on a CPU with avx512_vnni."""
    isolate_host_env(monkeypatch, tmp_path)
    cpu = tmp_path / "cpuinfo"
    cpu.write_text(FLAGS)
    monkeypatch.setattr(hb, "_CPUINFO", str(cpu))
    return pack_bundle(tmp_path, {"combined_litert.tflite": FLOAT, "combined_litert_q8gd.tflite": Q8,
                                  "manifest.json": json.dumps(good_manifest()).encode()}, "dir")


def set_manifest(b, man):
    with open(os.path.join(b, "manifest.json"), "wb") as f:
        f.write(man if isinstance(man, bytes) else json.dumps(man).encode())


def set_cpu(flags_text):
    with open(hb._CPUINFO, "w") as f:
        f.write(flags_text)


SELECTED = ("[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu avx512_vnni; sha "
            f"{Q8_SHA[:12]} bound; gate runtime not recorded (published before 2026-10-05))")


@pytest.mark.parametrize("mode", [None, "", "   ", "auto", "1", "on", "yes"])
def test_selected_when_everything_binds(bundle, monkeypatch, mode):
    if mode is not None:
        monkeypatch.setenv("MIROVEX2_Q8GD", mode)
    assert hb._select_q8gd(bundle) == (os.path.join(bundle, "combined_litert_q8gd.tflite"), SELECTED)


def test_load_bundle_runs_variant_in_place(bundle, monkeypatch):
    with open(os.path.join(bundle, "canon.bin"), "wb") as f:
        f.write(np.zeros(74880, np.float32).tobytes())
    logs = []
    monkeypatch.setattr(hb, "_elog", lambda *a: logs.append(" ".join(a)))
    paths, nm, _ = hb.load_bundle(bundle)
    assert (paths, nm) == ([os.path.join(bundle, "combined_litert_q8gd.tflite")], "combined_litert_q8gd.tflite")
    assert logs == [SELECTED] and hb._STAGED == []
    # a fallback logs its reason and serves the bundle's own float file
    set_cpu("flags\t: sse2\n")
    logs.clear()
    paths, nm, _ = hb.load_bundle(bundle)
    assert (paths, nm) == ([os.path.join(bundle, "combined_litert.tflite")], "combined_litert.tflite")
    assert logs[0].startswith("[q8gd] FALLBACK: this CPU has no int8 dot product")


def test_nothing_to_say_without_variant(tmp_path, bundle, monkeypatch):
    monkeypatch.setenv("MIROVEX2_Q8GD", "off")
    os.unlink(os.path.join(bundle, "combined_litert_q8gd.tflite"))
    assert hb._select_q8gd(bundle) == (None, "")
    z = pack_bundle(tmp_path / "z", {"combined_litert.tflite": FLOAT, "combined_litert_q8gd.tflite": Q8}, "zip")
    assert hb._select_q8gd(z) == (None, "")


@pytest.mark.parametrize("value,shown", [(" OFF ", "off"), ("0", "0"), ("False", "false"), ("no\t", "no")])
def test_switched_off_reads_nothing_else(bundle, monkeypatch, value, shown):
    monkeypatch.setenv("MIROVEX2_Q8GD", value)
    monkeypatch.setattr(hb, "_CPUINFO", "/nonexistent/cpuinfo")
    set_manifest(bundle, b"not json")
    assert hb._select_q8gd(bundle) == (None, f"[q8gd] off (MIROVEX2_Q8GD={shown}){SERVING}")


CPU_REASON = ("[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 "
              "measured 0.88-0.93x on AVX2)" + SERVING)


@pytest.mark.parametrize("text,isa", [
    ("flags : a avx512_vnni avx_vnni\n", "avx512_vnni"),
    ("model : x\nflags : a avx_vnni b\n", "avx_vnni"),
    ("flags : a xavx_vnni avx512_vnnix\n", None),
    ("flags : sse2\nflags : avx512_vnni\n", None),        # only the first flags line counts
    (" flags : avx_vnni\n", None),                        # must start in the first column
    ("processor : 0\n", None),
])
def test_int8_dot_isa(tmp_path, text, isa):
    p = tmp_path / "ci"
    p.write_text(text)
    assert hb.int8_dot_isa(str(p)) == isa


def test_processor_reasons(bundle, monkeypatch):
    set_manifest(bundle, b"not json")  # the processor is tested before the manifest is read
    set_cpu("flags : sse2\n")
    assert hb._select_q8gd(bundle) == (None, CPU_REASON)
    assert hb._select_q8gd(bundle, cpuinfo="/nonexistent/cpuinfo") == (None, CPU_REASON)
    set_cpu("flags avx512_vnni\n")  # no ':' is an error, not a missing feature
    assert hb._select_q8gd(bundle)[1].startswith("[q8gd] FALLBACK: IndexError: ")


@pytest.mark.parametrize("raw,kind", [
    (None, "FileNotFoundError"),
    (b"\xff{}", "UnicodeDecodeError"),
    (b"{not json", "JSONDecodeError"),
    (b"\xef\xbb\xbf{}", "JSONDecodeError"),
    (b"[1]", "AttributeError"),
    (json.dumps({"members_sha256": ["x"]}).encode(), "AttributeError"),
])
def test_manifest_faults_are_error_reasons(bundle, raw, kind):
    if raw is None:
        os.unlink(os.path.join(bundle, "manifest.json"))
    else:
        set_manifest(bundle, raw)
    p, why = hb._select_q8gd(bundle)
    assert p is None
    assert why.startswith(f"[q8gd] FALLBACK: {kind}: ") and why.endswith(SERVING)


UNBOUND = "the header does not bind it (no members_sha256 entry / litert_q8gd block)"


def _drop(d, *keys):
    for k in keys[:-1]:
        d = d[k]
    del d[keys[-1]]


@pytest.mark.parametrize("edit,why", [
    (lambda m: _drop(m, "litert_q8gd"), UNBOUND),
    (lambda m: m.update(litert_q8gd="text"), UNBOUND),
    (lambda m: _drop(m, "members_sha256", "combined_litert_q8gd.tflite"), UNBOUND),
    (lambda m: m["litert_q8gd"].update(sha256=Q8_SHA.upper()), "litert_q8gd.sha256 disagrees with members_sha256"),
    (lambda m: _drop(m, "litert_q8gd", "base_sha256"),
     f"STALE: cut from combined_litert.tflite None, the header declares {FLOAT_SHA[:12]}"),
    (lambda m: m["litert_q8gd"].update(base_member="other.tflite"),
     f"STALE: cut from combined_litert.tflite {FLOAT_SHA[:12]}, the header declares {FLOAT_SHA[:12]}"),
    (lambda m: _drop(m, "members_sha256", "combined_litert.tflite"),
     f"STALE: cut from combined_litert.tflite {FLOAT_SHA[:12]}, the header declares None"),
])
def test_binding_refusals(bundle, edit, why):
    m = good_manifest()
    edit(m)
    set_manifest(bundle, m)
    assert hb._select_q8gd(bundle) == (None, f"[q8gd] FALLBACK: {why}{SERVING}")


def test_runtime_gate(bundle, monkeypatch):
    installed = metadata.version("ai-edge-litert")
    assert hb.litert_runtime_version() == installed
    for recorded in (f" {installed} ", installed.rsplit(".", 1)[0], installed + ".0"):
        set_manifest(bundle, good_manifest(gate={"runtime": recorded}))
        assert hb._select_q8gd(bundle) == (None, (
            f"[q8gd] FALLBACK: gated on ai-edge-litert {recorded}, this process runs {installed} — re-gate it"
            + SERVING))
    set_manifest(bundle, good_manifest(gate={"runtime": installed}))
    p, why = hb._select_q8gd(bundle)
    assert p and why.endswith(f"; gated on this runtime (ai-edge-litert {installed}))")
    for gate in ({}, "x", {"runtime": ""}):  # no gate recorded: passes
        set_manifest(bundle, good_manifest(gate=gate))
        assert hb._select_q8gd(bundle)[1] == SELECTED
    monkeypatch.setattr(hb, "litert_runtime_version", lambda: None)
    set_manifest(bundle, good_manifest(gate={"runtime": installed}))
    assert hb._select_q8gd(bundle) == (None, (
        f"[q8gd] FALLBACK: gated on ai-edge-litert {installed}, this process's runtime is unreadable" + SERVING))
    set_manifest(bundle, good_manifest())
    assert hb._select_q8gd(bundle)[1] == SELECTED


def test_digest_checked_last(bundle):
    m = good_manifest()
    m["members_sha256"]["combined_litert_q8gd.tflite"] = Q8_SHA.upper()
    m["litert_q8gd"]["sha256"] = Q8_SHA.upper()
    set_manifest(bundle, m)
    assert hb._select_q8gd(bundle) == (
        None, f"[q8gd] FALLBACK: bytes {Q8_SHA[:12]} != declared {Q8_SHA.upper()[:12]}{SERVING}")


@pytest.mark.parametrize("size", [0, 4 * 1024 * 1024, 4 * 1024 * 1024 + 1])
def test_variant_hashed_whole(bundle, size):
    data = bytes(range(256)) * (size // 256) + b"\x07" * (size % 256)
    with open(os.path.join(bundle, "combined_litert_q8gd.tflite"), "wb") as f:
        f.write(data)
    sha = sha256_hex(data)
    m = good_manifest(sha256=sha)
    m["members_sha256"]["combined_litert_q8gd.tflite"] = sha
    set_manifest(bundle, m)
    assert hb._select_q8gd(bundle)[0] is not None
