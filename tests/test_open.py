"""`open(source)`: argument checks, engine recognition, engine construction and failure mapping."""

import json
import os
import pathlib
import sys
import textwrap

import pytest

from tests.host_fakes import bounded_env, run_bounded
from tools import avatars, s2u_gen
import velmoria
import velmoria._errors as errors_mod
import velmoria._open as op
from velmoria._errors import AvatarError, Failed, InvalidAvatar, NotSupported, _Outdated
from velmoria._session import AvatarOutdated, EngineFailed, EngineUnavailable
from velmoria._borrow import BorrowUnavailable

NOT_HERE = (
    "that avatar cannot run on this machine. Render it in the cloud with the Video API "
    "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux."
)


pytestmark = pytest.mark.usefixtures("cache")  # every test gets a private avatar cache


class PathObj:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


def _bare(err):
    """Raised directly: no cause and no context at all."""
    return err.__cause__ is None and err.__context__ is None


def _translated(err):
    """Raised in place of another error: no cause, and the other error suppressed."""
    return err.__cause__ is None and err.__suppress_context__ and err.__context__ is not None


# --------------------------------------------------------------------------- argument checks


@pytest.mark.parametrize(
    "arg, name", [(b"avatar.imx", "bytes"), (PathObj(b"avatar.imx"), "bytes"), (None, "NoneType"), (7, "int")]
)
def test_open_refuses_non_text(arg, name):
    with pytest.raises(TypeError) as ei:
        op.open(arg)
    assert str(ei.value) == "open() takes the path of an avatar; got " + name


def test_open_argument_count():
    with pytest.raises(TypeError):
        op.open()
    with pytest.raises(TypeError):
        op.open("a", "b")


def test_open_empty():
    with pytest.raises(InvalidAvatar) as ei:
        op.open("")
    assert str(ei.value) == "open() needs an avatar to open" and ei.value.detail is None
    assert _bare(ei.value)


@pytest.mark.parametrize("code", ["A123456789", "QWERTYUIOP", "ZX9Y8W7V6U\n"])
def test_open_missing_service_code(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(NotSupported) as ei:
        op.open(code)
    assert str(ei.value) == (
        code + " names an avatar held by the service, and this package renders an avatar that is on "
        "this machine. Run `python -m velmoria render " + code + " <audio>` to fetch it and render "
        "it here, or render it in the cloud with the Video API (POST /v1/video/generate)."
    )
    assert _bare(ei.value)


@pytest.mark.parametrize(
    "name", ["a123456789", "A12345678", "A1234567890", "1234567890", "x/A123456789", "A12345678\n\n"]
)
def test_open_missing_path(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(InvalidAvatar) as ei:
        op.open(name)
    assert str(ei.value) == "no avatar at " + name and _bare(ei.value)


def test_existing_code_named_file_opens(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    avatars.write_fixture(tmp_path / "A123456789")
    for src in ("A123456789", pathlib.Path("A123456789"), PathObj("A123456789")):
        with op.open(src) as av:
            assert isinstance(av, op.Avatar) and av._engine_id == "solvane1"
            assert isinstance(av._engine, op._FixtureEngine)


def test_package_exports():
    assert velmoria.open is op.open and velmoria.Avatar is op.Avatar
    assert velmoria.Failed is Failed and velmoria.AvatarError is AvatarError


# --------------------------------------------------------------------------- engine recognition


def test_unreadable_avatar_is_invalid(tmp_path, monkeypatch):
    src = avatars.write_fixture(tmp_path / "a.fx")
    err = PermissionError(13, "denied")

    def read_manifest(path):
        raise err

    monkeypatch.setattr("velmoria._dorvik.read_manifest", read_manifest)
    with pytest.raises(InvalidAvatar) as ei:
        op.open(src)
    assert str(ei.value) == "that is not a usable avatar" and ei.value.detail is err
    assert _translated(ei.value)

    other = KeyError("odd")

    def broken(path):
        raise other

    monkeypatch.setattr("velmoria._dorvik.read_manifest", broken)
    with pytest.raises(KeyError) as ei:
        op.open(src)
    assert ei.value is other


def test_engine_of(tmp_path, monkeypatch):
    fx = avatars.write_fixture(tmp_path / "a.fx")
    d = avatars.make_solvane2(tmp_path / "s", manifest={"engine": "solvane9"})

    def no_resolve(m):
        raise AssertionError("resolved")

    assert op._engine_of(d) == "solvane9"  # ids of no set come back as they are
    monkeypatch.setattr("velmoria._dorvik.resolve_engine", no_resolve)
    assert op._engine_of(fx) == "solvane1"  # no manifest: a fixture file


def test_solvane1_runtime_present(monkeypatch):
    import velmoria._core as core

    assert op._solvane1_runtime_present() is True
    monkeypatch.setattr(core, "ENGINE_ONLY", True)
    assert op._solvane1_runtime_present() is False
    monkeypatch.delattr(core, "ENGINE_ONLY")
    assert op._solvane1_runtime_present() is True
    monkeypatch.setitem(sys.modules, "velmoria._core", None)  # cannot be loaded at all
    assert op._solvane1_runtime_present() is True


def test_engine_only_runtime_refuses_fixture(tmp_path, monkeypatch):
    import velmoria._core as core

    src = avatars.write_fixture(tmp_path / "a.fx")
    monkeypatch.setattr(core, "ENGINE_ONLY", True)
    monkeypatch.setattr(op, "_FixtureEngine", None)  # never reached
    with pytest.raises(NotSupported) as ei:
        op.open(src)
    assert str(ei.value) == NOT_HERE and _bare(ei.value)


@pytest.mark.parametrize(
    "behaviour, present",
    [(lambda: None, False), (lambda: "", True), (lambda: "/opt/host", True), (lambda: 1 / 0, False)],
)
def test_apple_host_bundled(monkeypatch, behaviour, present):
    import velmoria._mirovex2._apple as apple

    monkeypatch.setattr(apple, "bundled_host", behaviour)
    assert op._apple_host_bundled() is present


def test_apple_host_module_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "velmoria._mirovex2._apple", None)
    assert op._apple_host_bundled() is False


# --------------------------------------------------------------------------- engine construction


def test_session_avatar_directory_and_file(tmp_path, cache):
    d = avatars.make_solvane2(tmp_path / "d", engine="solvane2-golden")
    with op.open(d) as av:
        assert isinstance(av._engine, op._SessionEngine) and av._engine_id == "solvane2-golden"
    assert not cache.exists()  # a directory is used in place
    f = avatars.make_solvane2(tmp_path, form="imx")
    with op.open(f) as av:
        assert av._engine_id == "solvane2-light"
        (entry,) = [n for n in os.listdir(cache / "avatars") if not n.startswith(".")]
        assert av._engine._s.directory == str(cache / "avatars" / entry)


def test_unknown_engine_id(tmp_path):
    d = avatars.make_solvane2(tmp_path / "d", manifest={"engine": "solvane9"})
    with pytest.raises(NotSupported) as ei:
        op.open(d)
    assert str(ei.value) == NOT_HERE and _bare(ei.value)


def test_outdated_avatar(tmp_path, monkeypatch):
    d = avatars.make_solvane2(tmp_path / "d", manifest={"format": 7})
    calls = []
    real = errors_mod.refuse
    monkeypatch.setattr(errors_mod, "refuse", lambda *a: calls.append(a) or real(*a))
    with pytest.raises(_Outdated) as ei:
        op.open(d)
    err = ei.value
    assert str(err) == "that avatar was made for a newer velmoria; update the package to open it"
    assert err.code == "format-7" and _translated(err)
    assert [(c[0], c[1]) for c in calls] == [(InvalidAvatar, str(err))]
    assert "format 7" in calls[0][2]


@pytest.mark.parametrize("kind, cls", [("install", NotSupported), ("other", InvalidAvatar), (None, InvalidAvatar)])
def test_session_borrow_unavailable(tmp_path, monkeypatch, kind, cls):
    import velmoria._session as session

    d = avatars.make_solvane2(tmp_path / "d")

    def build(directory, manifest):
        e = BorrowUnavailable("a part is missing", detail="the detail")
        if kind is None:
            del e.kind
        else:
            e.kind = kind
        raise e

    monkeypatch.setattr(session, "Session", build)
    with pytest.raises(cls) as ei:
        op.open(d)
    assert type(ei.value) is cls
    assert str(ei.value) == "a part is missing" and ei.value.detail == "the detail"
    assert ei.value.__cause__ is None and ei.value.__suppress_context__


def test_session_missing_borrowed_file_is_not_supported(tmp_path):
    d = avatars.make_solvane2(tmp_path / "d", manifest={"borrow": str(tmp_path / "gone.bin")})
    with pytest.raises(NotSupported, match="does not have"):
        op.open(d)


class _Boom:
    def __init__(self, error):
        self.error = error

    def __call__(self, source):
        raise self.error


@pytest.mark.parametrize(
    "error, cls, message, detail",
    [
        (EngineUnavailable("no engine", "why not"), NotSupported, "no engine", "why not"),
        (EngineFailed("it broke", "how"), Failed, "it broke", "how"),
        (FileNotFoundError(2, "gone"), Failed, "could not prepare that avatar", "self"),
    ],
)
def test_open_engine_failure_mapping(tmp_path, monkeypatch, error, cls, message, detail):
    d = avatars.make_solvane2(tmp_path / "d")
    monkeypatch.setattr(op, "_SessionEngine", _Boom(error))
    with pytest.raises(AvatarError) as ei:
        op.open(d)
    err = ei.value
    assert type(err) is cls and str(err) == message
    assert err.detail is error if detail == "self" else err.detail == detail
    assert _translated(err) and err.__context__ is error


@pytest.mark.parametrize("error", [ValueError("bad manifest"), ImportError("no module")])
def test_open_engine_passes_other_errors(tmp_path, monkeypatch, error):
    d = avatars.make_solvane2(tmp_path / "d")
    monkeypatch.setattr(op, "_SessionEngine", _Boom(error))
    with pytest.raises(type(error)) as ei:
        op.open(d)
    assert ei.value is error


def test_open_engine_keeps_user_facing_errors(tmp_path, monkeypatch):
    d = avatars.make_solvane2(tmp_path / "d")
    try:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise InvalidAvatar("made inside") from inner
    except InvalidAvatar as e:
        made = e
    monkeypatch.setattr(op, "_SessionEngine", _Boom(made))
    with pytest.raises(InvalidAvatar) as ei:
        op.open(d)
    assert ei.value is made and isinstance(made.__cause__, KeyError)


def test_damaged_fixture_is_invalid(tmp_path):
    src = avatars.write_fixture(tmp_path / "a.fx", cut=5)
    with pytest.raises(InvalidAvatar) as ei:
        op.open(src)
    assert str(ei.value) == "that is not a usable avatar"
    assert isinstance(ei.value.detail, ValueError) and _translated(ei.value)


class _FakeM2:
    built = []

    def __init__(self, source):
        _FakeM2.built.append(source)
        if isinstance(self.fail, BaseException):
            raise self.fail

    fail = None

    def frames(self, chunks):
        yield from ()

    def interrupt(self):
        pass

    def close(self):
        pass


@pytest.fixture
def apple_m2(tmp_path, monkeypatch):
    """A mirovex-2 avatar on a machine that carries the Apple host, with a stand-in front-end."""
    import velmoria._mirovex2 as m2

    d = tmp_path / "m2"
    d.mkdir()
    (d / "manifest.json").write_text(json.dumps({"engine": "mirovex2"}))
    monkeypatch.setattr(op, "_apple_host_bundled", lambda: True)
    monkeypatch.setattr(m2, "Mirovex2Engine", _FakeM2)
    monkeypatch.setattr(_FakeM2, "built", [])
    monkeypatch.setattr(_FakeM2, "fail", None)
    return str(d)


def test_apple_road_builds_once(apple_m2):
    with op.open(apple_m2) as av:
        assert isinstance(av._engine, _FakeM2) and av._engine_id == "mirovex2"
    assert _FakeM2.built == [apple_m2]
    ready = _FakeM2(apple_m2)
    av = op._open_engine(apple_m2, "no-such-engine", ready)  # only wrapped
    assert av._engine is ready and av._engine_id == "no-such-engine"


@pytest.mark.parametrize(
    "error, outcome",
    [
        (EngineUnavailable("no host", "d1"), NotSupported),
        (EngineFailed("host died", "d2"), Failed),
        (OSError(5, "io"), Failed),
        (AvatarOutdated("old", "d3", code="c"), AvatarOutdated),  # untranslated on this road
    ],
)
def test_apple_road_failure_mapping(apple_m2, error, outcome):
    _FakeM2.fail = error
    with pytest.raises(Exception) as ei:
        op.open(apple_m2)
    assert type(ei.value) is outcome
    if outcome is AvatarOutdated:
        assert ei.value is error
    else:
        assert _translated(ei.value)


def test_mirovex2_outdated_on_ordinary_road(apple_m2, monkeypatch):
    monkeypatch.setattr(op, "_apple_host_bundled", lambda: False)
    _FakeM2.fail = AvatarOutdated("old", "d3", code="c9")
    with pytest.raises(_Outdated) as ei:
        op.open(apple_m2)
    assert ei.value.code == "c9" and str(ei.value) == "old" and _translated(ei.value)


def test_unified_engine_without_its_pack(tmp_path):
    d = avatars.make_solvane2(tmp_path / "d", engine="solvane2-unified")
    with pytest.raises(InvalidAvatar) as ei:
        op.open(d)
    err = ei.value
    assert str(err) == "that s2u avatar's model pack cannot be used"
    assert err.detail.startswith("FileNotFoundError(")
    assert _translated(err)


def test_unified_engine_unavailable(tmp_path, monkeypatch):
    d = avatars.make_solvane2(tmp_path / "d", engine="solvane2-unified")
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(NotSupported) as ei:
        op.open(d)
    err = ei.value
    assert str(err) == "the s2u engine is not available in this installation"
    assert err.detail.startswith(("ModuleNotFoundError(", "ImportError("))
    assert _translated(err)


@pytest.mark.parametrize(
    "first, cause, text, detail",
    [
        (42, None, "42", "S2UInvalid(42)"),
        ("bad pack", ValueError("deep"), "bad pack", "ValueError('deep')"),
    ],
)
def test_unified_engine_invalid(tmp_path, monkeypatch, first, cause, text, detail):
    import velmoria._s2u.engine as s2u

    d = avatars.make_solvane2(tmp_path / "d", engine="solvane2-unified")

    def build(directory):
        raise s2u.S2UInvalid(first) from cause

    monkeypatch.setattr(s2u, "S2UEngine", build)
    with pytest.raises(InvalidAvatar) as ei:
        op.open(d)
    assert type(ei.value) is InvalidAvatar
    assert str(ei.value) == text and ei.value.detail == detail and _translated(ei.value)


def test_missing_engine_module_is_an_import_error(tmp_path, monkeypatch):
    d = avatars.make_solvane2(tmp_path / "d", engine="solvane2-unified")
    monkeypatch.setitem(sys.modules, "velmoria._s2u.engine", None)
    with pytest.raises(ImportError):
        op.open(d)


# --------------------------------------------------------------------------- avatars left open at exit

# Leaves avatars open in every state a program may end in: after a whole render, after a render it
# broke off, with a render suspended in a global, with none at all; one is closed twice.
LEFT_OPEN = textwrap.dedent(
    r"""
    import sys
    import numpy as np
    import velmoria

    path = sys.argv[1]
    speech = (np.sin(np.arange(16000) / 5.0) * 8000).astype("<i2").tobytes()
    whole = velmoria.open(path)
    n = sum(1 for _ in whole.render(speech))
    broken = velmoria.open(path)
    for _ in broken.render(speech):
        break
    idle = velmoria.open(path)
    suspended = velmoria.open(path).render(speech)
    next(suspended)
    closed = velmoria.open(path)
    closed.close()
    closed.close()
    print(n, closed._closed, whole._closed, flush=True)
    """
)


@pytest.mark.parametrize("make", [
    lambda tmp: avatars.write_fixture(tmp / "face.bin"),
    lambda tmp: avatars.make_solvane2(tmp / "dir"),
    lambda tmp: avatars.make_solvane2(tmp, form="imx"),
    lambda tmp: s2u_gen.make_avatar(tmp / "s2u.imx"),
], ids=["solvane1", "solvane2-dir", "solvane2-imx", "solvane2-unified"])
def test_a_program_that_leaves_avatars_open_exits_normally(tmp_path, cache, make):
    (tmp_path / "dir").mkdir()
    src = make(tmp_path)
    env = bounded_env(tmp_path, VELMORIA_CACHE_DIR=cache)
    ran = run_bounded([sys.executable, "-c", LEFT_OPEN, src], env, mem=8 << 30)
    assert (ran.status, ran.err) == (0, "")
    n, closed, whole = ran.out.decode().split()
    assert int(n) > 0 and (closed, whole) == ("True", "False")
