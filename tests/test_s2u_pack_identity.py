"""The s2u avatar identity archive: conversions, optional members, refusals."""

import io

import numpy as np
import pytest

from tools import s2u_gen
from tools.s2u_gen import DROP
from velmoria._s2u.host import Identity

IMAGES = ["g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32",
          "e_rgb", "e_mL", "e_mR", "e_x"]


@pytest.fixture(scope="module")
def members():
    return s2u_gen.identity_members()


@pytest.fixture(scope="module")
def idn(s2u_identity):
    return Identity(s2u_identity, {"name": "drawn"})


def _write(path, mem, **over):
    mem = dict(mem)
    for k, v in over.items():
        if v is DROP:
            mem.pop(k)
        else:
            mem[k] = v
    np.savez(path, **mem)
    return path


def _small(members):
    """The members with a 64 x 64 source image, which keeps archives small and fast."""
    return dict(members, g_src=members["g_src"][:, :, :64, :64].copy())


def test_identity_attributes(idn, members):
    assert list(vars(idn)) == ["doc", "src", "idv", "pose", "shift", "e_img", "xcal_m", "bank_key",
                               "bank_sd", "bank_proj", "bank_mu", "roi_m", "roi_e", "r", "planes"]
    assert idn.doc == {"name": "drawn"}
    assert list(idn.src) == ["kp_c", "R", "exp", "t", "scale", "x_s"]
    for key, member in [("kp_c", "src_kp_c"), ("R", "src_R"), ("exp", "src_exp"), ("t", "src_t")]:
        assert idn.src[key].dtype == np.float64
        np.testing.assert_array_equal(idn.src[key], members[member])
    assert type(idn.src["scale"]) is np.float64 and idn.src["scale"] == 1.0
    assert idn.src["x_s"].dtype == np.float32 and idn.src["x_s"].flags.c_contiguous
    for name in ("idv", "pose", "e_img", "xcal_m", "bank_key", "bank_sd"):
        assert getattr(idn, name).dtype == np.float64
        np.testing.assert_array_equal(getattr(idn, name), members[name])
    assert type(idn.shift) is np.float64
    assert idn.bank_proj is None and idn.bank_mu is None  # stored empty
    assert idn.roi_m.dtype == idn.roi_e.dtype == np.float32
    np.testing.assert_array_equal(idn.roi_m, s2u_gen.BANK_ROI)
    np.testing.assert_array_equal(idn.roi_e, s2u_gen.EYE_ROI)
    assert list(idn.r) == IMAGES
    for name in IMAGES:
        assert idn.r[name].dtype == np.float32 and idn.r[name].flags.c_contiguous
        np.testing.assert_array_equal(idn.r[name], members[name])
    assert idn.planes.shape == (1, 12, 512, 512) and idn.planes.dtype == np.float32
    assert idn.planes.flags.c_contiguous
    np.testing.assert_array_equal(idn.planes[:, :3], idn.r["g_src"])


def test_second_differences_in_the_planes(tmp_path, members):
    ramp = np.tile(np.arange(64, dtype=np.float32) * 0.5, (1, 3, 64, 1))
    idn = Identity(_write(tmp_path / "i.npz", members, g_src=ramp), None)
    assert idn.planes.shape == (1, 12, 64, 64)
    d2x = idn.planes[0, 3:6]
    assert not d2x[:, :, 1:-1].any()
    assert (d2x[:, :, 0] == 0.5).all() and (d2x[:, :, -1] == -0.5).all()


def test_optional_members_empty_become_none(tmp_path, members):
    p = s2u_gen.make_identity(tmp_path / "i.npz", variant="empty_optional",
                              members={"bank_key": np.zeros((0, 2)), "bank_sd": np.zeros(0),
                                       "g_src": _small(members)["g_src"]})
    idn = Identity(p, None)
    assert idn.xcal_m is None and idn.bank_proj is None and idn.bank_mu is None
    assert idn.bank_key.shape == (0, 2) and idn.bank_sd.shape == (0,)


def test_projected_bank_is_kept(tmp_path):
    idn = Identity(s2u_gen.make_identity(tmp_path / "i.npz", variant="projected_bank"), None)
    assert idn.bank_proj.shape == (2, 2) and idn.bank_mu.shape == (2,)


@pytest.mark.parametrize("scale", [np.array([2.5]), np.array(2.5), np.array([[2.5]], np.float16)])
def test_single_numbers_whatever_their_shape(tmp_path, members, scale):
    idn = Identity(_write(tmp_path / "i.npz", _small(members), src_scale=scale, shift=scale), None)
    assert idn.src["scale"] == 2.5 and idn.shift == 2.5
    assert type(idn.src["scale"]) is np.float64 and type(idn.shift) is np.float64


def test_more_than_one_number_fails(tmp_path, members):
    with pytest.raises(ValueError):
        Identity(_write(tmp_path / "i.npz", _small(members), shift=np.array([0.1, 0.2])), None)


def test_member_types_are_converted(tmp_path, members):
    m = _small(members)
    idn = Identity(_write(tmp_path / "i.npz", m, src_kp_c=np.ones((21, 3), np.int32),
                          g_f32=m["g_f32"].astype(np.float16), bank_roi=np.array([300, 390, 186, 326]),
                          x_s_t=np.asfortranarray(np.ones((3, 21, 4), np.float64))), None)
    assert idn.src["kp_c"].dtype == np.float64 and (idn.src["kp_c"] == 1.0).all()
    assert idn.r["g_f32"].dtype == np.float32
    np.testing.assert_array_equal(idn.r["g_f32"], m["g_f32"].astype(np.float16).astype(np.float32))
    assert idn.roi_m.dtype == np.float32
    assert idn.r["x_s_t"].flags.c_contiguous and idn.r["x_s_t"].dtype == np.float32


def test_archive_order_and_extra_members_change_nothing(tmp_path, members):
    m = _small(members)
    a = Identity(_write(tmp_path / "a.npz", m), None)
    rev = dict(reversed(list(m.items())))
    rev["extra"] = np.arange(5)
    b = Identity(_write(tmp_path / "b.npz", rev), None)
    assert list(b.r) == IMAGES
    for name in IMAGES:
        np.testing.assert_array_equal(a.r[name], b.r[name])
    assert not hasattr(b, "extra")


def test_open_binary_file_is_accepted(s2u_identity):
    with open(s2u_identity, "rb") as fh:
        idn = Identity(io.BytesIO(fh.read()), None)
    assert idn.planes.shape == (1, 12, 512, 512)


def test_object_array_refused_even_unused(tmp_path):
    with pytest.raises(ValueError, match="allow_pickle"):
        Identity(s2u_gen.make_identity(tmp_path / "i.npz", variant="object_member"), None)


@pytest.mark.parametrize("name", list(s2u_gen.identity_members()))
def test_every_member_is_required(tmp_path, members, name):
    with pytest.raises(KeyError) as ei:
        Identity(_write(tmp_path / "i.npz", _small(members), **{name: DROP}), None)
    assert ei.value.args == (name,)


def test_identity_has_29_members(members):
    assert len(members) == 29


def test_missing_member_variant(tmp_path):
    with pytest.raises(KeyError) as ei:
        Identity(s2u_gen.make_identity(tmp_path / "i.npz", variant="missing_member"), None)
    assert ei.value.args == ("bank_mu",)


def test_source_image_needs_four_axes(tmp_path):
    with pytest.raises(ValueError):
        Identity(s2u_gen.make_identity(tmp_path / "i.npz", variant="flat_source"), None)


def test_not_an_npz_archive(tmp_path):
    npy = tmp_path / "one.npy"
    np.save(npy, np.zeros(3))
    with pytest.raises(ValueError, match="not an NPZ archive"):
        Identity(npy, None)
    junk = tmp_path / "junk.npz"
    junk.write_bytes(b"\x00" * 64)
    with pytest.raises(ValueError):
        Identity(junk, None)
    with pytest.raises(FileNotFoundError):
        Identity(tmp_path / "missing.npz", None)
