"""Hostile s2u avatars, opened as a new user would open a downloaded file: nothing outside the
avatar is read, special files and oversized declarations are refused within seconds and
bounded memory, graphs that answer a block with another frame count fail it, non-finite and
out-of-range tables are refused, and abandoning one render leaves the others going."""

import hashlib
import json
import os
import struct
import sys
import textwrap
import threading
from types import SimpleNamespace

import numpy as np
import pytest

import velmoria._open as op
from tests.host_fakes import bounded_env, run_bounded
from tools import s2u_gen
from tools.avatars import tree_members, write_imx
from tools.s2u_e3fit import minimal_e3fit
from tools.s2u_gen import Zeros, npy_bytes
from tools.signals import speech_like
from velmoria._errors import Failed, InvalidAvatar
from velmoria._s2u import engine as s2u
from velmoria._s2u import host

SPEECH = (speech_like(16000, seed=9) * 32767).astype("<i2").tobytes()  # one second: 25 frames
PACK_REFUSED = "that s2u avatar's model pack cannot be used"
ID_REFUSED = "that s2u avatar's identity cannot be used"
NO_FIT = "that s2u avatar does not render: its pack and identity do not fit"
GIB = 1 << 30
CHILD_MEM = 3 * GIB  # a valid avatar opens in well under this (the models' arenas included)

# Opens every avatar named on the command line with velmoria.open() and renders SPEECH with
# it; one line of JSON per avatar.
CHILD = textwrap.dedent(
    r"""
    import hashlib, json, sys
    import numpy as np
    import velmoria
    from tools.signals import speech_like

    pcm = (speech_like(16000, seed=9) * 32767).astype("<i2").tobytes()
    for path in sys.argv[1:]:
        try:
            with velmoria.open(path) as av:
                h = hashlib.sha256()
                n = 0
                for f in av.render(pcm):
                    h.update(np.ascontiguousarray(f).tobytes())
                    n += 1
            out = {"frames": n, "sha": h.hexdigest()}
        except Exception as e:
            out = {"error": type(e).__name__, "text": str(e), "detail": str(getattr(e, "detail", ""))}
        print(json.dumps(out), flush=True)
    """
)


def run_child(tmp_path, avatars):
    """Outcomes of opening and rendering `avatars` in a child capped at CHILD_MEM of address
    space and two minutes, and the child's peak resident size in bytes."""
    env = bounded_env(tmp_path, VELMORIA_CACHE_DIR=str(tmp_path / "child-cache"),
                      PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ran = run_bounded([sys.executable, "-c", CHILD, *map(str, avatars)], env, mem=CHILD_MEM, timeout=120)
    assert ran.status == 0, ran.err[-3000:]
    lines = [json.loads(x) for x in ran.out.decode().splitlines()]
    assert len(lines) == len(avatars), ran.out
    return lines, ran.peak_rss


def frames_hash(avatar_dir):
    eng = s2u.S2UEngine(avatar_dir)
    try:
        h = hashlib.sha256()
        for f in eng.frames([SPEECH]):
            h.update(np.ascontiguousarray(f).tobytes())
        return h.hexdigest()
    finally:
        eng.close()


def make(tmp_path, name="a", **kw):
    return s2u_gen.make_avatar(tmp_path / name, form="dir", **kw)


def refusal(avatar):
    with pytest.raises(s2u.S2UInvalid) as ei:
        s2u.S2UEngine(avatar)
    return str(ei.value), ei.value.__cause__


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """A valid avatar directory and the hash of the frames it renders for SPEECH."""
    d = s2u_gen.make_avatar(tmp_path_factory.mktemp("clean") / "a", form="dir")
    return d, frames_hash(d)


# --------------------------------------------------------------------------- graph paths


@pytest.mark.parametrize(
    "where",
    ["outside-graph", "outside-missing", "absolute-graph", "absolute-missing", "climbs-after-a-dir",
     "backslashes"],
)
def test_graph_names_outside_the_pack_are_refused_alike(tmp_path, where):
    """Whatever lies at a name outside the pack (a real graph, or nothing), the refusal reads
    the same and nothing there is opened."""
    other = s2u_gen.make_pack(tmp_path / "other")
    name = {
        "outside-graph": "../../other/det.onnx",
        "outside-missing": "../../nothing/det.onnx",
        "absolute-graph": os.path.join(other, "det.onnx"),
        "absolute-missing": str(tmp_path / "nothing" / "det.onnx"),
        "climbs-after-a-dir": "sub/../../other/det.onnx",
        "backslashes": "..\\..\\other\\det.onnx",
    }[where]
    d = make(tmp_path, pack={"host": {"graphs": dict(s2u_gen.GRAPHS, det=name)}})
    text, cause = refusal(d)
    assert text == PACK_REFUSED
    assert type(cause) is ValueError
    assert str(cause) == f"host.json: graph 'det' names {name!r}, which is not a file inside the pack"


def test_graphs_outside_are_refused_through_open_and_inside_ones_open(tmp_path, cache, clean):
    other = s2u_gen.make_pack(tmp_path / "other")
    imx = s2u_gen.make_avatar(tmp_path / "a.imx", pack={"host": {
        "graphs": dict(s2u_gen.GRAPHS, lite=os.path.join(other, "lite.onnx"))}})
    with pytest.raises(InvalidAvatar) as ei:
        op.open(imx)
    assert str(ei.value) == PACK_REFUSED and "which is not a file inside the pack" in ei.value.detail
    # A name that climbs only within the pack stays allowed.
    d = make(tmp_path, pack={"host": {"graphs": dict(s2u_gen.GRAPHS, det="sub/../det.onnx")}})
    os.mkdir(os.path.join(d, "pack", "sub"))
    assert frames_hash(d) == clean[1]
    # So does one pack shared by directory avatars through a symbolic link.
    shared = make(tmp_path, "shared")
    os.rename(os.path.join(shared, "pack"), tmp_path / "the-pack")
    os.symlink(tmp_path / "the-pack", os.path.join(shared, "pack"))
    assert frames_hash(shared) == clean[1]


# --------------------------------------------------------------------------- special files and limits


SPECIALS = ["pack/host.json", "pack/e3fit.json", "pack/host.npz", "identity.npz", "pack/det.onnx",
            "pack/lite.onnx"]


def _special(avatar, member, kind):
    p = os.path.join(avatar, member)
    os.remove(p)
    if kind == "fifo":
        os.mkfifo(p)  # nobody ever writes to it
    else:
        os.symlink("/dev/zero", p)


def test_special_files_are_refused_without_being_read(tmp_path):
    """A FIFO (open would block) or a link to /dev/zero (read without end) in the place of any
    file of a directory avatar: refused at once, in a child with bounded time and memory."""
    cases = []
    for kind in ("fifo", "dev-zero"):
        for member in SPECIALS:
            d = make(tmp_path, f"{kind}-{member.replace('/', '-')}")
            _special(d, member, kind)
            cases.append((d, member))
    outcomes, _ = run_child(tmp_path, [d for d, _ in cases])
    for (d, member), got in zip(cases, outcomes):
        assert got["error"] == "InvalidAvatar", (member, got)
        if member.endswith(".onnx"):
            graph = os.path.basename(member)[:-5]
            assert got["text"] == f"{PACK_REFUSED}: its graph {graph!r} does not load", got
        else:
            assert got["text"] == (ID_REFUSED if member == "identity.npz" else PACK_REFUSED), got
        assert "is not a regular file" in got["detail"], got


def test_special_manifest_is_refused_by_the_engine(tmp_path):
    d = make(tmp_path)
    _special(d, "manifest.json", "fifo")
    # Should the FIFO be opened for reading after all, a writer comes and goes after a while,
    # so that the open ends instead of waiting forever.
    done = threading.Event()

    def writer():
        if not done.wait(10):
            try:
                os.close(os.open(os.path.join(d, "manifest.json"), os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        text, cause = refusal(d)
    finally:
        done.set()
        t.join()
    assert text == "cannot read the avatar's manifest.json" and "is not a regular file" in str(cause)


@pytest.mark.parametrize("doc", ["pack/host.json", "pack/e3fit.json", "manifest.json"])
def test_json_documents_are_capped(tmp_path, doc):
    d = make(tmp_path)
    p = os.path.join(d, doc)
    with open(p, "rb") as fh:
        text = fh.read()
    with open(p, "wb") as fh:
        fh.write(text + b" " * (16 << 20))
    _, cause = refusal(d)
    assert f"{os.path.basename(doc)} is larger than {16 << 20} bytes" in str(cause)


# --------------------------------------------------------------------------- IMX tables


def test_members_sharing_bytes_beyond_the_file_are_refused_through_open(tmp_path, cache):
    src = s2u_gen.make_avatar(tmp_path / "ok.imx")
    with open(src, "rb") as fh:
        body = fh.read()
    members = [("manifest.json", json.dumps(s2u_gen.avatar_manifest()).encode())]
    members += [(f"pad/{i}.bin", b"", 8, len(body) // 2) for i in range(300)]
    bomb = write_imx(tmp_path / "bomb.imx", members + [("identity.npz", body)])
    with pytest.raises(InvalidAvatar) as ei:
        op.open(bomb)
    assert str(ei.value) == "that is not a usable avatar"
    assert "more than the" in str(ei.value.detail)
    # Nothing unfolded, not even in part.
    assert [e for e in os.listdir(cache / "avatars") if e.startswith("sha256-")] == []


# --------------------------------------------------------------------------- archives and sizes


def test_unused_gigabytes_are_never_inflated(tmp_path, clean):
    """2 GiB of unused zeros in a 2 MB member of host.npz and of identity.npz (an IMX file
    too): opened and rendered in a child capped at 3 GiB of address space, the same frames as
    without them, and a peak near the clean avatar's."""
    d = make(tmp_path)
    s2u_gen.add_npz_members(os.path.join(d, "pack", "host.npz"), {"unused": Zeros((2 * GIB // 8,))})
    s2u_gen.add_npz_members(os.path.join(d, "identity.npz"), {"spare": Zeros((GIB // 4,), np.float32)})
    assert os.path.getsize(os.path.join(d, "pack", "host.npz")) < 4 << 20
    imx = write_imx(tmp_path / "big.imx", tree_members(d))
    outcomes, peak = run_child(tmp_path, [d, imx])
    for got in outcomes:
        assert got == {"frames": 25, "sha": clean[1]}
    assert peak < 600 << 20


@pytest.mark.parametrize(
    "archive, member, value, message",
    [
        ("pack", "det_mu", npy_bytes((10**6, 10**6)), "member 'det_mu' declares 8000000000000 bytes"),
        ("pack", "notes", npy_bytes((10**6, 10**6)), "member 'notes' declares 8000000000000 bytes"),
        ("pack", "W", npy_bytes((69, 8), "<f8", b"\0" * 100), "member 'W' declares 4416 bytes"),
        ("identity", "g_src", npy_bytes((10**6, 10**6), "<f4"), "member 'g_src' declares 4000000000000 bytes"),
        ("identity", "g_src", Zeros((1, 3, 2048, 2048), np.float32), "member 'g_src' is (1, 3, 2048, 2048)"),
        ("identity", "extra", npy_bytes((3,), "|O"), "Object arrays cannot be loaded"),
    ],
    ids=["used", "unused", "short-data", "identity-used", "source-not-512", "object"],
)
def test_declared_sizes_the_archive_does_not_back_are_refused(tmp_path, archive, member, value, message):
    d = make(tmp_path)
    path = os.path.join(d, "pack", "host.npz") if archive == "pack" else os.path.join(d, "identity.npz")
    s2u_gen.add_npz_members(path, {member: value})
    text, cause = refusal(d)
    assert text == (PACK_REFUSED if archive == "pack" else ID_REFUSED)
    assert type(cause) is ValueError and message in str(cause)


def test_an_entry_claiming_more_than_the_archive_holds_is_refused(tmp_path):
    d = make(tmp_path)
    path = os.path.join(d, "pack", "host.npz")
    s2u_gen.add_npz_members(path, {"zz": Zeros((1000,))})
    with open(path, "r+b") as fh:  # the last central directory entry is that of "zz"
        data = fh.read()
        entry = data.rfind(b"PK\x01\x02")
        fh.seek(entry + 20)
        fh.write(struct.pack("<II", 0xFFFFFF00, 0xFFFFFFF0))  # stored and inflated sizes
    text, cause = refusal(d)
    assert text == PACK_REFUSED and "member 'zz' claims 4294967040 stored bytes" in str(cause)


@pytest.mark.parametrize(
    "host, message",
    [
        ({"det_window": 10**6}, "det_window is 1000000, but graph 'det' takes 8"),
        ({"det_flow_D": 10**7}, "det_flow_D is 10000000, but graph 'det_flow' takes 8"),
        ({"head": dict(s2u_gen.HEAD, S=10**8)}, "head/S is 100000000, but graph 'head_ctx' takes 8"),
        ({"head": dict(s2u_gen.HEAD, nk=10**7)}, "head/nk 10000000 and head/nkf 2 make 30000007 noise values"),
        ({"head": dict(s2u_gen.HEAD, hid_shape=[10**5, 10**5])}, "head/hid_shape is [100000, 100000], but graph"),
        ({"head": dict(s2u_gen.HEAD, p=100)}, "head/p is 100, more than the 16"),
        ({"head": dict(s2u_gen.HEAD, S=-3)}, "head/S must be a size"),
    ],
    ids=["window", "flow", "history", "per-token", "hidden", "degree", "negative"],
)
def test_sizes_of_host_json_are_checked_before_anything_allocates(tmp_path, host, message):
    text, cause = refusal(make(tmp_path, pack={"host": host}))
    assert text == PACK_REFUSED and message in str(cause)


def test_sizes_that_the_graphs_leave_open_meet_the_caps():
    class Open:  # a graph whose inputs are all of symbolic extent
        def get_inputs(self):
            return [SimpleNamespace(name=n, shape=["w", "w", "w"]) for n in ("hist", "hid")]

    uses = [("det", Open(), "hist", 1, 1)]
    s2u._takes("det_window", s2u._MAX_WINDOW, s2u._MAX_WINDOW, uses)
    with pytest.raises(ValueError, match="det_window is 257, more than the 256 this engine takes"):
        s2u._takes("det_window", s2u._MAX_WINDOW + 1, s2u._MAX_WINDOW, uses)


def test_an_out_of_memory_of_onnx_runtime_is_not_called_invalid(tmp_path, clean, monkeypatch):
    from onnxruntime.capi.onnxruntime_pybind11_state import Fail

    def starved(*a, **k):
        raise Fail("[ONNXRuntimeError] : 1 : FAIL : bfc_arena.cc:360 Failed to allocate memory for "
                   "requested buffer of size 1376256")

    monkeypatch.setattr(host, "Pack", starved)
    with pytest.raises(MemoryError, match="Failed to allocate memory"):
        s2u.S2UEngine(clean[0])


# --------------------------------------------------------------------------- what the graphs answer


def test_a_lite_graph_with_twice_the_frames_is_refused_at_open(tmp_path, cache):
    imx = s2u_gen.make_avatar(tmp_path / "a.imx", pack={"variant": "lite_double"})
    with pytest.raises(InvalidAvatar) as ei:
        op.open(imx)
    assert str(ei.value) == "that s2u avatar does not render"
    assert ei.value.detail == "RuntimeError('the lite graph gave 8 frames for a block of 4')"


def test_a_motion_graph_short_of_frames_fails_the_render(tmp_path, cache):
    d = make(tmp_path, pack={"variant": "motion_first4"})
    with op.open(d) as av:  # the silent block of 4 frames passes
        with pytest.raises(Failed, match="the render stopped") as ei:
            list(av.render(SPEECH))
    assert str(ei.value.detail) == "the motion graph gave 4 frames for a block of 8"


# --------------------------------------------------------------------------- tables


@pytest.mark.parametrize(
    "part, name, bad, text",
    [
        ("identity", "g_src", np.nan, ID_REFUSED),
        ("identity", "src_R", np.inf, ID_REFUSED),
        ("identity", "bank_key", np.nan, ID_REFUSED),
        ("identity", "e_rgb", -np.inf, ID_REFUSED),
        ("pack", "det_mu", np.nan, PACK_REFUSED),
        ("pack", "st_w1", np.inf, PACK_REFUSED),
        ("pack", "P", np.nan, PACK_REFUSED),
    ],
)
def test_tables_that_are_not_finite_are_refused(tmp_path, part, name, bad, text):
    v = np.array((s2u_gen.identity_members() if part == "identity" else s2u_gen.pack_arrays())[name])
    v.reshape(-1)[v.size // 2] = bad
    kw = {"identity": {"members": {name: v}}} if part == "identity" else {"pack": {"arrays": {name: v}}}
    got, cause = refusal(make(tmp_path, **kw))
    assert got == text and f"{name!r} holds values that are not finite numbers" in str(cause)


@pytest.mark.parametrize(
    "name, bad, width",
    [("EYE4", -1, 69), ("det_dims", 69, 69), ("det_flow_dims", 100, 69), ("RKEY", -2, 69),
     ("DRIVEN", 63, 63), ("EYE_DIMS", -1, 63)],
)
def test_index_tables_outside_the_row_are_refused(tmp_path, name, bad, width):
    v = np.array(s2u_gen.pack_arrays()[name])
    v[0] = bad
    text, cause = refusal(make(tmp_path, pack={"arrays": {name: v}}))
    assert text == PACK_REFUSED
    assert str(cause) == f"host.npz: {name!r} holds an index outside the {width} columns it addresses"
    # "DRV" is read by nothing and stays unchecked.
    s2u.S2UEngine(make(tmp_path, "drv", pack={"arrays": {"DRV": np.array([-5, 1000])}})).close()


@pytest.mark.parametrize(
    "resid, message",
    [
        ({"ar": [{"a1": 0.5, "a2": 0.1, "sig": 0.01}] * 20000}, "lists 20000 noise channels, but resid/V has 3 rows"),
        ({"V": [[0.0] * 11] * 3}, "resid/V must have 12 columns"),
        ({"B": [[0.0] * 11] * 3}, "resid/B must be 3 x 12"),
    ],
    ids=["channels", "V-columns", "B-columns"],
)
def test_eye_noise_fit_is_checked_before_the_noise_is_built(tmp_path, resid, message):
    doc = minimal_e3fit(n_fp=1)
    doc["resid"].update(resid)
    text, cause = refusal(make(tmp_path, pack={"e3": {"resid": doc["resid"]}}))
    assert text == PACK_REFUSED and message in str(cause)


def test_hazard_windows_starting_after_the_frame_open(tmp_path):
    doc = minimal_e3fit(n_fp=1, awin=((2, 6), (3, 9)))
    eng = s2u.S2UEngine(make(tmp_path, pack={"e3": doc}))
    try:
        assert eng._pk.e3.aw == [(2, 6), (3, 9)] and len(list(eng.frames([SPEECH]))) == 25
    finally:
        eng.close()


# --------------------------------------------------------------------------- graphs that do not load


@pytest.mark.parametrize("graph", ["det", "head_draw", "lite"])
def test_a_graph_that_does_not_load_is_named(tmp_path, graph):
    d = make(tmp_path)
    with open(os.path.join(d, "pack", s2u_gen.GRAPHS[graph]), "wb") as fh:
        fh.write(b"not a model")
    text, cause = refusal(d)
    assert text == f"{PACK_REFUSED}: its graph {graph!r} does not load"
    assert type(cause).__module__.startswith("onnxruntime") and "Protobuf parsing failed" in str(cause)


# --------------------------------------------------------------------------- renders of one avatar


def test_abandoning_one_render_leaves_the_others_going(tmp_path, cache, clean):
    ref = list(s2u.S2UEngine(clean[0]).frames([SPEECH]))
    with op.open(clean[0]) as av:
        gone, kept = av.render(SPEECH), av.render(SPEECH)
        got = [next(kept)]
        next(gone)
        got.append(next(kept))
        gone.close()
        got += list(kept)
    assert len(got) == len(ref) == 25
    for a, b in zip(got, ref):
        np.testing.assert_array_equal(a, b)
