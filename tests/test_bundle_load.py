"""Bundle loading: canon checks, renderer shapes, shared-encoder resolution and refusals."""

import json
import os
import sys

import numpy as np
import pytest

from tools.avatars import write_imx
from tools.bundles import SHARED_ENC_ID, isolate_host_env, pack_bundle, sha256_hex
from velmoria._mirovex2._host import bundle as hb

N = 74880
CANON = np.arange(N, dtype=np.float32).tobytes()
ENC = b"shared encoder bytes"
ENC_SHA = sha256_hex(ENC)
BAD = b"some other encoder"


class Logs(list):
    """Captured diagnostic lines, with the temporary HOME."""


@pytest.fixture
def env(tmp_path, monkeypatch):
    logs = Logs()
    logs.home = isolate_host_env(monkeypatch, tmp_path)
    monkeypatch.setattr(hb, "_elog", lambda *a: logs.append(" ".join(map(str, a))))
    yield logs
    hb._drop_staged()


@pytest.fixture
def logs(env):
    return env


def refused(bundle, *a):
    with pytest.raises(SystemExit) as ei:
        hb.load_bundle(bundle, *a)
    assert ei.value.code == 3


def manifest(sha=None):
    deps = [{"id": SHARED_ENC_ID, "sha256": sha}] if sha is not None else []
    return json.dumps({"engine": "mirovex2", "dependencies": deps}).encode()


# ---- canon ---------------------------------------------------------------------------

def test_canon_bin_preferred_and_private_copy(tmp_path, logs):
    other = np.zeros(N, np.float32).tobytes()
    b = pack_bundle(tmp_path, {"canon.f32": other, "canon.bin": CANON, "combined_litert.tflite": b"M"}, "dir")
    paths, nm, canon = hb.load_bundle(b)
    assert canon.dtype == np.float32 and canon.shape == (N,)
    assert canon.flags.writeable and canon.flags.owndata
    assert canon[5] == 5.0
    assert (paths, nm) == ([os.path.join(b, "combined_litert.tflite")], "combined_litert.tflite")
    assert hb._STAGED == [] and logs == []


@pytest.mark.parametrize("raw,n", [(CANON[:-4], N - 1), (CANON + b"\0" * 4, N + 1), (b"", 0)])
def test_wrong_canon_size(tmp_path, logs, raw, n):
    b = pack_bundle(tmp_path, {"canon.f32": raw, "combined_litert.tflite": b"M"}, "zip")
    refused(b)
    assert logs == [f"FATAL: canon.bin has {n} floats, expected 74880"]
    assert hb._STAGED == []


def test_canon_not_whole_floats_is_an_error_not_a_refusal(tmp_path, logs):
    b = pack_bundle(tmp_path, {"canon.bin": CANON + b"\0", "combined_litert.tflite": b"M"}, "dir")
    with pytest.raises(ValueError):
        hb.load_bundle(b)
    assert logs == []


@pytest.mark.parametrize("make", ["missing", "nocanon"])
def test_no_canon(tmp_path, logs, make):
    b = str(tmp_path / "nothing") if make == "missing" else pack_bundle(
        tmp_path, {"combined_litert.tflite": b"M"}, "imx")
    refused(b)
    assert logs == [f"FATAL: no canon.bin in {b} (per-identity canon latent required)"]


# ---- combined shape ------------------------------------------------------------------

@pytest.mark.parametrize("form", ["imx", "zip"])
def test_container_combined_is_staged_and_q8gd_ignored(tmp_path, logs, monkeypatch, form):
    monkeypatch.setattr(hb, "_SED", None)  # the combined shape does not need pairguard
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "combined_litert.tflite": b"FLOAT",
                               "combined_litert_q8gd.tflite": b"INT8", "identity.tflite": b"I"}, form)
    paths, nm, _ = hb.load_bundle(b)
    assert nm == "combined_litert.tflite"
    assert hb._STAGED == paths and open(paths[0], "rb").read() == b"FLOAT"
    assert logs == []


# ---- neither shape -------------------------------------------------------------------

@pytest.mark.parametrize("members,odd", [
    (["combined_litert_q8gd.tflite"], "['combined_litert_q8gd.tflite']"),
    (["b.tflite", "a.tflite", "shared-enc.tflite", "notes.txt"], "['a.tflite', 'b.tflite']"),
])
def test_unexpected_members(tmp_path, logs, members, odd):
    b = pack_bundle(tmp_path, {"canon.bin": CANON, **{m: b"x" for m in members}}, "zip")
    refused(b)
    assert logs == [
        f"FATAL: {b} carries UNEXPECTED tflite member(s) {odd} and none of the contract renderers. "
        "mirovex-2 names exactly two renderer shapes: combined_litert.tflite, OR identity.tflite + an "
        "engine shared-enc.tflite. Other .tflite names are not loaded: re-pack the member under its "
        "contract name."]


def test_no_model_member(tmp_path, logs):
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "shared-enc.tflite": ENC}, "dir")
    refused(b)
    assert logs == [
        f"FATAL: no LiteRT tflite member in {b} (expected combined_litert.tflite, OR identity.tflite + "
        "an engine shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in v1)"]


# ---- two-artifact split --------------------------------------------------------------

def test_split_without_pairguard(tmp_path, logs, monkeypatch):
    monkeypatch.setattr(hb, "_SED", None)
    monkeypatch.setattr(hb, "_PAIRGUARD_WHY", "No module named 'pairguard' in /x")
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "identity.tflite": b"I"}, "dir")
    refused(b)
    assert len(logs) == 1
    assert logs[0].startswith(f"FATAL: {b} is a two-artifact split, but this engine has no pairguard.py")
    assert "this host's own directory (No module named 'pairguard' in /x). Without it" in logs[0]


@pytest.mark.parametrize("form", ["dir", "zip"])
def test_split_unverified_own_copy(tmp_path, logs, form):
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "identity.tflite": b"I", "shared-enc.tflite": ENC,
                               "manifest.json": manifest()}, form)
    paths, nm, _ = hb.load_bundle(b)
    assert nm == "shared-enc.tflite+identity.tflite"
    assert [open(p, "rb").read() for p in paths] == [ENC, b"I"]
    assert hb._STAGED == ([] if form == "dir" else paths)
    assert logs == [
        f"two-artifact split: base UNVERIFIED (artifact declares no {SHARED_ENC_ID!r} dependency; "
        "using the bundle's own copy) — re-emit with tools/crateforge.py to bind it",
        f"two-artifact split: enc={paths[0]} + id={paths[1]}"]


def test_split_verified_own_copy_and_name_trusted_store(tmp_path, logs):
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "identity.tflite": b"I", "shared-enc.tflite": ENC,
                               "manifest.json": manifest(ENC_SHA)}, "imx")
    paths, _, _ = hb.load_bundle(b)
    assert logs[0] == (f"two-artifact split: base sha256={ENC_SHA[:12]}… VERIFIED (bytes hashed) "
                       f"via co-located in {b}")
    store = os.path.join(logs.home, ".velmoria", "deps", ENC_SHA[:2])
    os.makedirs(store)
    with open(os.path.join(store, ENC_SHA), "wb") as f:
        f.write(ENC)
    logs.clear()
    paths, _, _ = hb.load_bundle(b)
    assert paths[0] == os.path.join(store, ENC_SHA)
    assert logs[0] == (f"two-artifact split: base sha256={ENC_SHA[:12]}… resolved by CONTENT ADDRESS "
                       f"(name-trusted, NOT re-hashed, per storeward.h) via name-trusted content store "
                       f"{paths[0]}")


def test_split_no_declared_base(tmp_path, logs):
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "identity.tflite": b"I"}, "dir")
    refused(b)
    assert logs[0].startswith(f"FATAL: {b} carries identity.tflite (the two-artifact split's DELTA half) "
                              f"and declares no {SHARED_ENC_ID!r} base in its manifest dependencies[]")


def test_split_base_not_found(tmp_path, logs):
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "identity.tflite": b"I", "shared-enc.tflite": BAD,
                               "manifest.json": manifest(ENC_SHA)}, "zip")
    refused(b)
    staged = hb._STAGED[0]
    assert logs == [
        f"FATAL: {b} was cut against shared-enc.tflite sha256={ENC_SHA} and that base is NOT on this "
        f"machine. Resolution: {staged} (co-located in the bundle): sha mismatch. Put it in the content "
        f"store (${{VELMORIA_DEPS_DIR}} or ~/.velmoria/deps, as <store>/{ENC_SHA} or "
        f"<store>/{ENC_SHA[:2]}/{ENC_SHA}), or pass --engine <dir|.engine> holding exactly that base. "
        "A base with the right NAME and the wrong CONTENT is refused here on purpose."]


def test_split_empty_digest_and_nothing_found(tmp_path, logs, monkeypatch):
    monkeypatch.setattr(hb, "_declared_base_sha", lambda b: "")
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "identity.tflite": b"I"}, "dir")
    refused(b)
    assert logs == [
        f"FATAL: {b} carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was "
        "found. Provide it via --engine <dir|.engine>, MIROVEX2_SHARED_ENC=<file>, or install the linux "
        "engine (`velmoria engine install linux`) into ~/.velmoria/engines/."]


# ---- shared-encoder resolution -------------------------------------------------------

class SpySED:
    """pairguard stand-in that records what the host asks of it."""

    def __init__(self, real, store=()):
        self.real, self.store, self.calls = real, list(store), []
        self.SHARED_ENC_ID = real.SHARED_ENC_ID

    def base_sha256_of(self, deps):
        self.calls.append(("base", deps))
        return self.real.base_sha256_of(deps)

    def dependency_store_dirs(self):
        return self.store

    def store_candidates(self, want, dirs):
        return self.real.store_candidates(want, dirs)

    def verify_base(self, p, want):
        self.calls.append(("verify", p))
        return self.real.verify_base(p, want)


@pytest.fixture
def spy(monkeypatch, tmp_path):
    s = SpySED(hb._SED, [str(tmp_path / "store")])
    monkeypatch.setattr(hb, "_SED", s)
    return s


def _eng(tmp_path, name, data):
    d = tmp_path / name
    d.mkdir()
    (d / "shared-enc.tflite").write_bytes(data)
    return str(d)


def test_resolve_no_digest_takes_own_copy_unverified(tmp_path, env, spy):
    b = pack_bundle(tmp_path, {"shared-enc.tflite": BAD}, "dir")
    assert hb._resolve_shared_enc(b, None, None) == (os.path.join(b, "shared-enc.tflite"), f"co-located in {b}")
    assert spy.calls == []


def test_resolve_store_wins_over_everything(tmp_path, env, spy):
    b = pack_bundle(tmp_path, {"shared-enc.tflite": ENC}, "zip")
    eng = _eng(tmp_path, "eng", ENC)
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / ENC_SHA).write_bytes(b"not even the right bytes")
    p, how = hb._resolve_shared_enc(b, eng, ENC_SHA)
    assert (p, how) == (str(tmp_path / "store" / ENC_SHA), f"name-trusted content store {p}")
    assert spy.calls == [] and hb._STAGED == []


def test_resolve_bad_copy_then_engine_dir(tmp_path, env, spy):
    b = pack_bundle(tmp_path, {"shared-enc.tflite": BAD}, "imx")
    eng = _eng(tmp_path, "eng", ENC)
    assert hb._resolve_shared_enc(b, eng, ENC_SHA) == (os.path.join(eng, "shared-enc.tflite"), f"engine dir {eng}")


def test_resolve_every_candidate_fails_in_search_order(tmp_path, env, spy, monkeypatch):
    b = pack_bundle(tmp_path, {"shared-enc.tflite": BAD}, "zip")
    eng = _eng(tmp_path, "eng", BAD)
    monkeypatch.setenv("MIROVEX2_ENGINE_DIR", eng)             # the same path twice: tried twice
    monkeypatch.setenv("MIROVEX2_SHARED_ENC", str(tmp_path / "missing"))  # nothing recorded
    monkeypatch.setenv("MIROVEX2_ANE_ENGINE", str(tmp_path))    # a directory without the file
    p, how = hb._resolve_shared_enc(b, eng, ENC_SHA)
    staged = hb._STAGED[0]
    e = os.path.join(eng, "shared-enc.tflite")
    assert p is None
    assert how == (f"{staged} (co-located in the bundle): sha mismatch; {e} (engine dir): sha mismatch; "
                   f"{e} (engine dir): sha mismatch")
    assert hb._STAGED == [staged]  # a rejected copy waits for the exit hook


def test_resolve_nothing_anywhere(tmp_path, env, spy):
    b = pack_bundle(tmp_path, {}, "dir")
    assert hb._resolve_shared_enc(b, str(tmp_path / "nope"), ENC_SHA) == (None, "no candidate found")


def test_resolve_engine_cache_is_explicit_file(tmp_path, env, spy):
    root = os.path.join(env.home, ".velmoria", "engines")
    for n, data in (("b", ENC), ("a", BAD), ("c-empty", None)):
        os.makedirs(os.path.join(root, n))
        if data is not None:
            with open(os.path.join(root, n, "shared-enc.tflite"), "wb") as f:
                f.write(data)
    b = pack_bundle(tmp_path, {}, "dir")
    p = os.path.join(root, "b", "shared-enc.tflite")
    assert hb._resolve_shared_enc(b, None, ENC_SHA) == (p, f"explicit file {p}")
    assert [c[1] for c in spy.calls] == [os.path.join(root, "a", "shared-enc.tflite"), p]


@pytest.mark.parametrize("kind", ["imx", "zip", "plain"])
def test_resolve_other_files_are_containers(tmp_path, env, spy, kind):
    b = pack_bundle(tmp_path, {}, "dir")
    c = tmp_path / "linux.engine"
    if kind == "imx":
        write_imx(str(c), {"engine/shared-enc.tflite": ENC})
    elif kind == "zip":
        pack_bundle(tmp_path / "z", {"shared-enc.tflite": ENC}, "zip")
        os.rename(tmp_path / "z" / "avatar.zip", c)
    else:
        c.write_bytes(ENC)  # right bytes, wrong name, no container: passed over
    p, how = hb._resolve_shared_enc(b, str(c), ENC_SHA)
    if kind == "plain":
        assert (p, how) == (None, "no candidate found")
    else:
        assert how == f"container {c}" and p == hb._STAGED[0] and open(p, "rb").read() == ENC


@pytest.mark.parametrize("raw,called", [
    (json.dumps({"engine": "mirovex2"}).encode(), [("base", None)]),
    (b"not json", []),
    (b"\xff\xfe", []),
    (json.dumps([1, 2]).encode(), []),
])
def test_declared_base_absent_or_broken_is_none(tmp_path, env, spy, raw, called):
    b = pack_bundle(tmp_path, {"manifest.json": raw}, "dir")
    assert hb._declared_base_sha(b) is None
    assert spy.calls == called


@pytest.mark.parametrize("deps,want", [
    ([{"id": "other", "sha256": "x"}, {"id": SHARED_ENC_ID, "sha256": ENC_SHA}], ENC_SHA),
    ({SHARED_ENC_ID: {"sha256": ENC_SHA}}, ENC_SHA),
    ({SHARED_ENC_ID: ENC_SHA}, ENC_SHA),
    ([{"id": SHARED_ENC_ID, "sha256": 5}], "5"),
    ([{"id": SHARED_ENC_ID}], "None"),
    ([{"id": "other", "sha256": ENC_SHA}], None),
    ("text", None),
])
def test_declared_base_read_through_pairguard(tmp_path, env, deps, want):
    b = pack_bundle(tmp_path, {"manifest.json": json.dumps({"dependencies": deps}).encode()}, "zip")
    assert hb._declared_base_sha(b) == want


def test_malformed_declared_base_is_never_served_unverified(tmp_path, logs):
    man = json.dumps({"dependencies": [{"id": SHARED_ENC_ID, "sha256": 5}]}).encode()
    b = pack_bundle(tmp_path, {"canon.bin": CANON, "identity.tflite": b"I", "shared-enc.tflite": ENC,
                               "manifest.json": man}, "dir")
    refused(b)
    assert logs[0].startswith(f"FATAL: {b} was cut against shared-enc.tflite sha256=5 and that base is NOT")


# ---- pairguard -------------------------------------------------------------------------

def test_pairguard_bound_by_file_location_without_touching_sys_path(tmp_path, monkeypatch):
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / "pairguard.py").write_text("raise RuntimeError('decoy imported')\n")
    monkeypatch.setattr(sys, "path", [str(decoy)] + sys.path)
    empty, good, broken = tmp_path / "tools", tmp_path / "host", tmp_path / "broken"
    for d in (empty, good, broken):
        d.mkdir()
    (good / "pairguard.py").write_text("SHARED_ENC_ID = 'x'\nWHERE = 'good'\n")
    (broken / "pairguard.py").write_text("import no_such_module_here\n")
    monkeypatch.setitem(sys.modules, hb._PAIRGUARD_MODNAME, sys.modules[hb._PAIRGUARD_MODNAME])
    before = list(sys.path)
    # the decoy on the search path never stands in for the tried directory's file
    mod, why = hb._bind_pairguard([str(empty), str(good)])
    assert mod.WHERE == "good" and why == str(good)
    mod, why = hb._bind_pairguard([str(good / "nope"), str(broken), str(good)])
    assert mod.WHERE == "good" and why == str(good)
    mod, why = hb._bind_pairguard([str(good / "nope"), str(broken)])
    assert mod is None and "no_such_module_here" in why
    assert sys.path == before and "pairguard" not in sys.modules


def test_default_pairguard_is_the_hosts_own():
    assert hb._SED is hb._PAIRGUARD
    host_dir = os.path.dirname(os.path.dirname(hb.__file__))
    tools = os.path.normpath(os.path.join(host_dir, "../../../tools"))
    assert hb._PAIRGUARD_WHY in (host_dir, tools)
    assert os.path.dirname(hb._SED.__file__) == hb._PAIRGUARD_WHY
    assert tools not in sys.path and host_dir not in sys.path


def test_pairguard_store_never_leaves_the_store(tmp_path):
    pg = hb._SED
    assert pg.store_candidates("../../etc/passwd", [str(tmp_path)]) == []
    assert pg.store_candidates(ENC_SHA.upper(), [str(tmp_path)]) == []
    assert pg.store_candidates(ENC_SHA, ["/s"]) == [f"/s/{ENC_SHA}", f"/s/{ENC_SHA[:2]}/{ENC_SHA}"]
    f = tmp_path / "enc"
    f.write_bytes(ENC)
    assert pg.verify_base(str(f), ENC_SHA) and not pg.verify_base(str(f), sha256_hex(BAD))
