"""Error kinds, manifest reading and engine-id resolution."""

import json
import logging
import os
import zipfile

import pytest

from tools.avatars import make_solvane2, write_fixture, write_imx
from velmoria import _dorvik, _errors, halmsey


@pytest.mark.parametrize("kind", [_errors.InvalidAvatar, _errors.NotSupported, _errors.Failed])
@pytest.mark.parametrize("detail", [None, "some text", OSError(2, "gone")])
def test_refuse_builds_kind_with_message_and_detail(kind, detail, caplog):
    with caplog.at_level(logging.DEBUG, logger="velmoria"):
        err = _errors.refuse(kind, "short message", detail)
    assert type(err) is kind and isinstance(err, _errors.AvatarError)
    assert str(err) == "short message" and err.args == ("short message",)
    assert err.detail is detail
    assert err.__cause__ is None
    assert not caplog.records                  # opening and rendering log nothing else


def test_refuse_rejects_a_non_kind_and_outdated_carries_code():
    with pytest.raises(TypeError):
        _errors.refuse(ValueError, "m", None)
    out = _errors._Outdated("update velmoria", "format-2")
    assert out.code == "format-2" and str(out) == "update velmoria"
    assert isinstance(out, _errors.AvatarError)


def _m2_dir(tmp_path, manifest=None, members=("combined_litert.tflite", "canon.bin")):
    d = tmp_path / "m2"
    d.mkdir()
    for m in members:
        (d / m).write_bytes(b"x")
    if manifest is not None:
        (d / "manifest.json").write_text(json.dumps(manifest))
    return str(d)


def _zip(tmp_path, members):
    p = tmp_path / "bundle.zip"
    with zipfile.ZipFile(p, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return str(p)


@pytest.mark.parametrize(
    "build, want",
    [
        (lambda t: make_solvane2(t, "dir"), "solvane2-light"),
        (lambda t: make_solvane2(t, "imx", engine="solvane2-golden"), "solvane2-golden"),
        (lambda t: write_fixture(t / "a.slv"), "solvane1"),
        # mirovex-2 bundles: explicit key, mirovex-2 keys only, model member only, no manifest
        (lambda t: _m2_dir(t, {"engine": "mirovex2"}), "mirovex2"),
        (lambda t: _m2_dir(t, {"members_sha256": {}}, members=()), "mirovex2"),
        (lambda t: _m2_dir(t, {"note": "old bundle"}), "mirovex2"),
        (lambda t: _m2_dir(t, None, members=("identity.tflite",)), "mirovex2"),
        (lambda t: write_imx(t / "m2.imx", {"x/combined_litert.tflite": b"m", "x/canon.bin": b"c"}),
         "mirovex2"),
        (lambda t: _zip(t, {"b/manifest.json": b'{"engine": "mirovex2"}', "b/canon.bin": b""}),
         "mirovex2"),
        # an id outside the known ones comes back as it is; the caller decides
        (lambda t: _m2_dir(t, {"engine": "solvane9"}, members=()), "solvane9"),
    ],
)
def test_engine_id_for_path(tmp_path, build, want):
    path = build(tmp_path)
    assert _dorvik.engine_id_for_path(path) == want
    man = _dorvik.read_manifest(path)
    if want == "solvane1":
        assert man is None
    else:
        assert _dorvik.resolve_engine(man) == want


@pytest.mark.parametrize(
    "raw, fragment",
    [
        (b"{not json", "not JSON"),
        (b"\xff\xfe{}", "not JSON"),
        (b"[1, 2]", "list"),
        (b'{"engine": 3}', "non-empty text"),
        (b'{"engine": ""}', "non-empty text"),
        (b'{"name": "me"}', "names no engine"),
    ],
)
def test_unusable_manifest_is_invalid_avatar(tmp_path, raw, fragment):
    d = tmp_path / "a"
    d.mkdir()
    (d / "manifest.json").write_bytes(raw)
    with pytest.raises(_errors.InvalidAvatar) as ei:
        _dorvik.engine_id_for_path(str(d))
    assert str(ei.value) == "that is not a usable avatar"
    assert fragment in str(ei.value.detail)


def test_unreadable_avatar_raises_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        _dorvik.read_manifest(str(tmp_path / "missing.imx"))
    # A damaged IMX table that is no zip either is not a container: no manifest.
    p = tmp_path / "cut.imx"
    p.write_bytes(b"IMX\x00\x00\x00\x05\x00\x03")
    assert _dorvik.read_manifest(str(p)) is None


def test_oversized_manifest_entry_is_refused(tmp_path):
    p = write_imx(tmp_path / "a.imx", [("manifest.json", b"{}", 8, 1 << 40)])
    with pytest.raises(_errors.InvalidAvatar) as ei:
        _dorvik.read_manifest(p)
    assert "claims" in ei.value.detail


def test_imx_manifest_later_entry_wins(tmp_path):
    p = write_imx(tmp_path / "a.imx", [("a/manifest.json", b'{"engine": "solvane2-light"}'),
                                      ("b/manifest.json", b'{"engine": "solvane2-golden"}')])
    assert _dorvik.engine_id_for_path(p) == "solvane2-golden"


@pytest.mark.parametrize(
    "eid, v2",
    [("mirovex2", True), ("solvane2-light", True), ("solvane2-golden", True),
     ("solvane2-unified", True), ("solvane1", False), (None, False), ("other", False)],
)
def test_is_v2_engine(eid, v2):
    assert _dorvik.is_v2_engine(eid) is v2


def test_mirovex2_constant():
    assert halmsey.ENGINE_MIROVEX2 == "mirovex2"
