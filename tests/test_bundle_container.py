"""Reading bundle members from directories, IMX containers and zip archives."""

import struct
import zipfile

import pytest

from tools.avatars import write_imx
from tools.bundles import pack_bundle
from velmoria._mirovex2._host import bundle as hb

FORMS = ["dir", "imx", "zip"]


def _imx_raw(path, entries, tail=b"", ver=1):
    """An IMX file with hand-made table entries [(name bytes, offset, size)] and data ``tail``."""
    body = bytearray(b"IMX\x00" + struct.pack("<HH", ver, len(entries)))
    for n, off, size in entries:
        body += struct.pack("<H", len(n)) + n + struct.pack("<QQ", off, size)
    body += tail
    with open(path, "wb") as f:
        f.write(body)
    return str(path)


@pytest.mark.parametrize("form", FORMS)
def test_member_lookup_each_form(tmp_path, form):
    # canon.f32 stored first: the order of the requested names decides, not the container's.
    b = pack_bundle(tmp_path, {"canon.f32": b"F32", "canon.bin": b"BIN", "empty.json": b"",
                               "color.json": b"{}"}, form)
    assert hb._member_bytes(b, ["canon.bin", "canon.f32"]) == ("canon.bin", b"BIN")
    assert hb._member_bytes(b, ["nope", "canon.f32"]) == ("canon.f32", b"F32")
    assert hb._member_bytes(b, ["empty.json"]) == ("empty.json", b"")
    assert hb._member_bytes(b, []) == (None, None)
    assert hb._member_bytes(b, ["missing.bin"]) == (None, None)
    assert sorted(hb._listing(b)) == ["canon.bin", "canon.f32", "color.json", "empty.json"]


def test_missing_path_is_no_bundle(tmp_path):
    p = str(tmp_path / "nothing")
    assert hb._member_bytes(p, ["canon.bin"]) == (None, None)
    assert hb._listing(p) == []


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_containers_match_final_name_component_later_wins(tmp_path, form):
    b = pack_bundle(tmp_path, {"a/color.json": b"A", "b/color.json": b"B", "models/x.tflite": b"X"}, form)
    assert hb._member_bytes(b, ["color.json"]) == ("color.json", b"B")
    assert hb._listing(b) == ["color.json", "color.json", "x.tflite"]
    # a requested name with a slash never matches inside a container
    assert hb._member_bytes(b, ["models/x.tflite"]) == (None, None)
    assert hb._member_bytes(b, ["x.tflite"]) == ("x.tflite", b"X")


def test_directory_relative_names_and_subdirectories(tmp_path):
    b = tmp_path / "d"
    (b / "models").mkdir(parents=True)
    (b / "models" / "x.tflite").write_bytes(b"X")
    (b / "color.json").mkdir()  # a subdirectory with a member's name is passed over
    (b / ".hidden").write_bytes(b"")
    assert hb._member_bytes(str(b), ["models/x.tflite"]) == ("models/x.tflite", b"X")
    assert hb._member_bytes(str(b), ["color.json"]) == (None, None)
    assert sorted(hb._listing(str(b))) == [".hidden", "color.json", "models"]


def test_zip_directory_member_lists_empty_name(tmp_path):
    p = tmp_path / "b.zip"
    with zipfile.ZipFile(p, "w") as zf:
        zf.writestr("sub/", b"")
        zf.writestr("sub/canon.bin", b"C")
    assert hb._listing(str(p)) == ["", "canon.bin"]
    assert hb._member_bytes(str(p), ["canon.bin"]) == ("canon.bin", b"C")


def test_imx_writer_round_trip_and_head_version_ignored(tmp_path):
    p = write_imx(str(tmp_path / "a.imx"), {"x/one": b"1", "two": b"22"})
    # head 8 + entries (18 + 5) and (18 + 3): data starts at 52
    assert hb._imx_toc(p) == [("x/one", 52, 1), ("two", 53, 2)]
    data = open(p, "rb").read()
    assert data[52:] == b"122"
    for ver in (0, 0xFFFF):
        q = tmp_path / f"v{ver}.imx"
        q.write_bytes(data[:4] + struct.pack("<H", ver) + data[6:])
        assert hb._member_bytes(str(q), ["two"]) == ("two", b"22")


def test_imx_empty_table(tmp_path):
    p = _imx_raw(tmp_path / "e.imx", [])
    assert hb._imx_toc(p) == []
    assert hb._listing(p) == []
    assert hb._member_bytes(p, ["canon.bin"]) == (None, None)


@pytest.mark.parametrize("raw", [
    b"IMX\x00\x01\x00",                                                # 7 bytes: short head
    b"IMY\x00\x01\x00\x00\x00",                                        # wrong magic
    b"IMX\x00\x01\x00\x02\x00" + struct.pack("<H", 3) + b"abc" + struct.pack("<QQ", 0, 0),  # 2nd entry missing
    b"IMX\x00\x01\x00\x01\x00" + struct.pack("<H", 9) + b"abc",        # name cut by the end of file
    b"IMX\x00\x01\x00\x01\x00" + struct.pack("<H", 2) + b"\xff\xfe" + struct.pack("<QQ", 0, 0),  # bad UTF-8
], ids=["short", "magic", "truncated", "cut-name", "utf8"])
def test_damaged_imx_is_no_bundle(tmp_path, raw):
    p = tmp_path / "bad.imx"
    p.write_bytes(raw)
    assert hb._imx_toc(str(p)) is None
    assert hb._member_bytes(str(p), ["abc", "canon.bin"]) == (None, None)
    assert hb._listing(str(p)) == []


@pytest.mark.parametrize("off,size,want", [
    (8 + 18 + 1, 4, b"DATA"),         # exact
    (8 + 18 + 1, 10, b"DATA"),        # runs past the end: cut at the end
    (8 + 18 + 1 + 4, 5, b""),         # starts at the end
    (8 + 18 + 1 + 40, 5, b""),        # starts beyond the end
    (8 + 18 + 1, 2 ** 62, b"DATA"),   # absurd declared size: never reserved
])
def test_imx_member_range_clamped_to_file(tmp_path, off, size, want):
    p = _imx_raw(tmp_path / "c.imx", [(b"m", off, size)], tail=b"DATA")
    assert hb._member_bytes(p, ["m"]) == ("m", want)


def test_imx_member_offset_past_any_seekable_position_is_an_error(tmp_path):
    p = _imx_raw(tmp_path / "c.imx", [(b"m", 2 ** 64 - 1, 4)], tail=b"DATA")
    assert hb._listing(p) == ["m"]
    with pytest.raises((OSError, ValueError, OverflowError)):
        hb._member_bytes(p, ["m"])
