"""Unfolding IMX avatar files into directories."""

import os

import pytest

from tools.avatars import make_solvane2, solvane2_members, tree_members, write_imx
from velmoria._offline import unfold_imx


def _tree(root):
    return dict(tree_members(root))


def test_unfold_writes_every_member(tmp_path):
    src = make_solvane2(tmp_path, "imx")
    dest = tmp_path / "out"
    dest.mkdir()
    unfold_imx(src, str(dest))
    assert _tree(dest) == solvane2_members()


@pytest.mark.parametrize(
    "members, want",
    [
        # sub-directories are kept; a later entry of the same name wins; "./" is harmless
        ([("manifest.json", b"{}"), ("res/a.bin", b"1"), ("res/a.bin", b"2"), ("./b", b"")],
         {"manifest.json": b"{}", "res/a.bin": b"2", "b": b""}),
        # one shared top directory is dropped so that the manifest lands on top
        ([("av/manifest.json", b"{}"), ("av/x/y.bin", b"yy")],
         {"manifest.json": b"{}", "x/y.bin": b"yy"}),
    ],
)
def test_unfold_layout(tmp_path, members, want):
    src = write_imx(tmp_path / "a.imx", members)
    dest = tmp_path / "out"
    dest.mkdir()
    unfold_imx(src, str(dest))
    assert _tree(dest) == want


@pytest.mark.parametrize(
    "name",
    ["/etc/evil", "../evil", "a/../../evil", "a/../evil", "..", "a\\..\\evil", "C:evil", ""],
)
def test_member_names_never_escape(tmp_path, name):
    src = write_imx(tmp_path / "a.imx", [("manifest.json", b"{}"), (name, b"bad")])
    dest = tmp_path / "deep" / "out"
    dest.mkdir(parents=True)
    with pytest.raises(ValueError):
        unfold_imx(src, str(dest))
    assert _tree(tmp_path / "deep") == {}  # nothing written, inside or outside
    assert sorted(os.listdir(tmp_path)) == ["a.imx", "deep"]


@pytest.mark.parametrize(
    "members, fragment",
    [
        ([("face.npy", b"x")], "no manifest.json"),
        ([("a/manifest.json", b"{}"), ("b/x", b"")], "no manifest.json"),
        ([("manifest.json", b"{}"), ("big", b"", 10, 1 << 40)], "past the end"),
        ([("manifest.json", b"{}"), ("far", b"", 1 << 40, 0)], "past the end"),
        ([("manifest.json", b"{}"), ("a", b""), ("a/b", b"")], "both a file and a directory"),
    ],
)
def test_damaged_containers_refused(tmp_path, members, fragment):
    src = write_imx(tmp_path / "a.imx", members)
    dest = tmp_path / "out"
    dest.mkdir()
    with pytest.raises(ValueError, match=fragment):
        unfold_imx(src, str(dest))
    assert "manifest.json" not in os.listdir(dest)  # never marked complete


def test_not_a_container_and_missing_file(tmp_path):
    dest = tmp_path / "out"
    dest.mkdir()
    p = tmp_path / "plain.bin"
    p.write_bytes(b"hello world")
    with pytest.raises(ValueError, match="not an IMX"):
        unfold_imx(str(p), str(dest))
    with pytest.raises(FileNotFoundError):
        unfold_imx(str(tmp_path / "missing.imx"), str(dest))


def test_members_adding_up_to_more_than_the_file_are_refused_before_writing(tmp_path):
    """A table that points 300 members at the same bytes: refused before anything is written.
    Members may share bytes as long as those written add up to no more than the file, and a
    later entry of a name replaces an earlier one and does not count again."""
    body = os.urandom(4096)
    members = [("manifest.json", b"{}"), ("data", body)]
    src = write_imx(tmp_path / "a.imx", members + [(f"copy/{i}", b"", 8, 1024) for i in range(300)])
    dest = tmp_path / "out"
    dest.mkdir()
    with pytest.raises(ValueError, match="its members add up to 311298 bytes, more than the"):
        unfold_imx(src, str(dest))
    assert _tree(dest) == {}
    same = write_imx(tmp_path / "b.imx", members + [("copy", b"", 8, 1024)] * 300)
    out = tmp_path / "out2"
    out.mkdir()
    unfold_imx(same, str(out))
    assert set(_tree(out)) == {"manifest.json", "data", "copy"}
    toc = 8 + sum(18 + len(n) for n in ("manifest.json", "a", "b"))
    shared = write_imx(tmp_path / "c.imx", [("manifest.json", b"{}"), ("a", b"0123456789"),
                                            ("b", b"", toc + 2, 10)])
    out = tmp_path / "out3"
    out.mkdir()
    unfold_imx(shared, str(out))
    assert _tree(out) == {"manifest.json": b"{}", "a": b"0123456789", "b": b"0123456789"}
