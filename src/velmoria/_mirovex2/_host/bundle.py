"""Bundle loading and runtime selection of the host.

A mirovex-2 bundle is a directory, an IMX container or a zip archive. This module reads
its members, checks the canon latent, chooses the model files to run (the combined model,
its int8-decoder variant, or an identity model with a verified shared encoder), stages
container members as owner-only temporary files and deletes them again.
"""

import atexit
import contextlib
import importlib.util
import json
import os
import struct
import sys
import threading

import numpy as np

from ..._files import (
    MAX_DOCUMENT,
    NotARegularFile,
    open_regular as _open_regular,
    read_capped as _read_capped,
    read_into as _read_into,
)
from .consts import (
    COMBINED_MEMBER,
    INT8_DOT_FLAGS,
    LC,
    PLANE,
    Q8GD_ENV,
    Q8GD_HEADER_KEY,
    Q8GD_LOG,
    Q8GD_MEMBER,
)
from .log import _elog

__all__ = [
    "_SED", "_PAIRGUARD", "_PAIRGUARD_WHY", "_bind_pairguard",
    "_STAGED", "_stage_dir", "_stage_tflite", "_release_staged", "_drop_staged",
    "NotARegularFile", "MemberTooLarge", "_open_regular",
    "_imx_toc", "_member_bytes", "_member_name", "_listing",
    "_declared_base_sha", "_resolve_shared_enc",
    "int8_dot_isa", "litert_runtime_version", "_q8gd_bound", "_q8gd_runtime_ok", "_select_q8gd",
    "load_bundle",
]

# --------------------------------------------------------------------------------------
# Base-verification component
# --------------------------------------------------------------------------------------

# Directory of the host module (_reelhost.py); this file lies one level below it.
_HOST_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PAIRGUARD_MODNAME = "_velmoria_mirovex2_pairguard"


def _pairguard_dirs():
    return [
        os.path.normpath(os.path.abspath(os.path.join(_HOST_DIR, "..", "..", "..", "tools"))),
        _HOST_DIR,
    ]


def _bind_pairguard(dirs=None):
    """Load ``pairguard.py`` from the first of ``dirs`` that holds a loadable one.

    The file is loaded by its location under a private module name; the module search path
    is left as it is, so no other module called ``pairguard`` (say, one in the working
    directory) can stand in for the base-verification policy. Returns (module or None, why):
    why is the directory that bound it, or the text of the last load failure.
    """
    mod, why = None, ""
    for d in _pairguard_dirs() if dirs is None else dirs:
        path = os.path.join(d, "pairguard.py")
        if not os.path.isfile(path):
            why = f"No module named 'pairguard' in {d}"
            continue
        spec = importlib.util.spec_from_file_location(_PAIRGUARD_MODNAME, path)
        if spec is None or spec.loader is None:
            why = f"cannot load {path}"
            continue
        m = importlib.util.module_from_spec(spec)
        prev = sys.modules.get(_PAIRGUARD_MODNAME)
        sys.modules[_PAIRGUARD_MODNAME] = m
        try:
            spec.loader.exec_module(m)
        except BaseException as e:
            if prev is None:
                sys.modules.pop(_PAIRGUARD_MODNAME, None)
            else:
                sys.modules[_PAIRGUARD_MODNAME] = prev
            if not isinstance(e, ImportError):
                raise
            why = str(e)
            continue
        return m, d
    return mod, why


_SED, _PAIRGUARD_WHY = _bind_pairguard()
_PAIRGUARD = _SED

# --------------------------------------------------------------------------------------
# Staging
# --------------------------------------------------------------------------------------

_STAGED = []
# Held while a staged file is made and listed, and while the host's stop-signal thread deletes
# the listed ones (see `_host.entry`): no copy is ever on disk without being on the list.
_STAGE_LOCK = threading.Lock()
# Bytes copied at a time from a container member into its staged file.
_COPY_PIECE = 1 << 20


def _stage_dir():
    """The staging directory from MIROVEX2_STAGE_DIR (created), or None for the default."""
    v = (os.environ.get("MIROVEX2_STAGE_DIR") or "").strip()
    if not v:
        return None
    try:
        os.makedirs(v, exist_ok=True)
    except OSError as e:
        _elog(f"MIROVEX2_STAGE_DIR={v!r} unusable ({e}) — staging in the default temp dir instead")
        return None
    return v


def _stage_tflite(bundle, nm, data, size=None):
    """A loadable path holding member ``nm``: the bundle's own file when it is a directory
    bundle (``data`` is not used), else a new owner-only temporary file listed for deletion
    from the moment it exists. ``data`` is the member's bytes, or a stream positioned at them
    from which ``size`` bytes are copied a piece at a time (the member is never held whole)."""
    if os.path.isdir(bundle):
        p = os.path.join(bundle, nm)
        if os.path.isfile(p):
            return p
    import tempfile

    d = _stage_dir()
    with _STAGE_LOCK:
        fd, path = tempfile.mkstemp(suffix="_" + os.path.basename(nm), dir=d)
        _STAGED.append(path)
    try:
        with os.fdopen(fd, "wb") as f:
            if size is None:
                f.write(data)
            else:
                _copy(data, f, size)
    except BaseException:
        # A partly written copy is of no use to anyone: do not leave it behind.
        with _STAGE_LOCK:
            if path in _STAGED:
                _STAGED.remove(path)
            try:
                os.unlink(path)
            except OSError:
                pass
        raise
    return path


def _copy(stream, f, size):
    left = size
    while left > 0:
        piece = stream.read(min(left, _COPY_PIECE))
        if not piece:
            break
        f.write(piece)
        left -= len(piece)


def _stage_member(bundle, nm):
    """A loadable path for the bundle's member ``nm`` (which the bundle holds): a directory
    bundle's own file, used in place and not read; else a staged copy streamed from the member."""
    if os.path.isdir(bundle):
        p = os.path.join(bundle, nm)
        if os.path.isfile(p):
            return p
    with _member(bundle, [nm]) as m:
        if m is None:
            raise FileNotFoundError(f"{bundle} no longer holds {nm}")
        return _stage_tflite(bundle, nm, m[2], size=m[1])


def _release_staged(paths):
    """Delete those of ``paths`` that are staged files; a failed deletion stays listed."""
    for p in list(paths):
        s = os.fspath(p)
        with _STAGE_LOCK:
            if s not in _STAGED:
                continue
            try:
                os.unlink(s)
            except OSError:
                continue
            _STAGED.remove(s)


def _drop_staged():
    """Exit hook: delete every staged file still listed, newest first."""
    while _STAGED:
        try:
            p = _STAGED.pop()
        except IndexError:  # emptied meanwhile by a signal's clean-up
            break
        try:
            os.unlink(p)
        except OSError:
            pass


atexit.register(_drop_staged)

# --------------------------------------------------------------------------------------
# Containers and member access
# --------------------------------------------------------------------------------------

_IMX_MAGIC = b"IMX\x00"


class MemberTooLarge(ValueError):
    """A member declares more bytes than its reader takes."""

    def __init__(self, name, size, limit):
        super().__init__(f"{name} holds {size} bytes, more than the {limit} this reader takes")
        self.name = name
        self.size = size
        self.limit = limit


def _zipfile():
    import zipfile

    return zipfile


def _lookup_name(stored):
    return stored.rsplit("/", 1)[-1]


def _imx_toc(path):
    """Table of contents of an IMX container as [(name, offset, size)], or None."""
    try:
        with _open_regular(path) as f:
            head = f.read(8)
            if len(head) < 8 or head[:4] != _IMX_MAGIC:
                return None
            (count,) = struct.unpack_from("<H", head, 6)
            toc = []
            for _ in range(count):
                b = f.read(2)
                if len(b) < 2:
                    return None
                (ln,) = struct.unpack("<H", b)
                name = f.read(ln).decode("utf-8")
                b = f.read(16)
                if len(b) < 16:
                    return None
                off, size = struct.unpack("<QQ", b)
                toc.append((name, off, size))
            return toc
    except (OSError, ValueError):
        return None


@contextlib.contextmanager
def _member(bundle, names):
    """The first of ``names`` that the bundle holds, not read yet: yields (requested name,
    size, stream), or None when the bundle holds none of them (or is no bundle).

    The size is what the bundle declares before anything is read: a directory member's file
    size, an IMX member's table size clipped to the file, a zip member's declared size. The
    stream is positioned at the member's first byte and gives at most that many bytes (the zip
    reader stops at the declared size). Only regular files are opened.
    """
    names = list(names)
    if os.path.isdir(bundle):
        for nm in names:
            p = os.path.join(bundle, nm)
            if not os.path.isfile(p):
                continue
            try:
                f = _open_regular(p)
            except NotARegularFile:  # replaced meanwhile by something that is no file
                continue
            with f:
                yield nm, os.fstat(f.fileno()).st_size, f
            return
        yield None
        return
    if not os.path.isfile(bundle):
        yield None
        return
    toc = _imx_toc(bundle)
    if toc is not None:
        by_name = {}
        for name, off, size in toc:
            by_name[_lookup_name(name)] = (off, size)
        for nm in names:
            hit = by_name.get(nm)
            if hit is not None:
                off, size = hit
                with _open_regular(bundle) as f:
                    f.seek(off)
                    end = os.fstat(f.fileno()).st_size
                    yield nm, max(0, min(size, end - off)), f
                return
        yield None
        return
    zipfile = _zipfile()
    try:
        f = _open_regular(bundle)
    except NotARegularFile:
        yield None
        return
    with f:
        if not zipfile.is_zipfile(f):
            yield None
            return
        with zipfile.ZipFile(f) as zf:
            by_name = {}
            for info in zf.infolist():
                by_name[_lookup_name(info.filename)] = info
            for nm in names:
                info = by_name.get(nm)
                if info is not None:
                    with zf.open(info) as s:
                        yield nm, info.file_size, s
                    return
    yield None


def _member_bytes(bundle, names, limit=None):
    """(requested name, bytes) of the first of ``names`` that the bundle holds, else (None, None).

    With ``limit``, a member that declares more bytes than that is not read: `MemberTooLarge`.
    """
    with _member(bundle, names) as m:
        if m is None:
            return None, None
        nm, size, stream = m
        if limit is not None and size > limit:
            raise MemberTooLarge(nm, size, limit)
        return nm, stream.read(size)


def _member_name(bundle, names):
    """The first of ``names`` that the bundle holds, found without reading it; None for none."""
    with _member(bundle, names) as m:
        return None if m is None else m[0]


def _listing(bundle):
    """Member names of the bundle (lookup names for containers); [] for no bundle."""
    if os.path.isdir(bundle):
        return os.listdir(bundle)
    if not os.path.isfile(bundle):
        return []
    toc = _imx_toc(bundle)
    if toc is not None:
        return [_lookup_name(name) for name, _, _ in toc]
    zipfile = _zipfile()
    try:
        f = _open_regular(bundle)
    except NotARegularFile:
        return []
    with f:
        if not zipfile.is_zipfile(f):
            return []
        with zipfile.ZipFile(f) as zf:
            return [_lookup_name(n) for n in zf.namelist()]


# --------------------------------------------------------------------------------------
# Shared-encoder resolution
# --------------------------------------------------------------------------------------

_SHARED_ENC = "shared-enc.tflite"
# A manifest is a few hundred bytes; one that declares more than this is not read.
_MAX_MANIFEST = MAX_DOCUMENT


def _declared_base_sha(bundle):
    """The shared-encoder digest the bundle's manifest declares, or None."""
    if _SED is None:
        return None
    try:
        _, raw = _member_bytes(bundle, ["manifest.json"], limit=_MAX_MANIFEST)
        if raw is None:
            return None
        man = json.loads(raw.decode("utf-8"))
        return _SED.base_sha256_of(man.get("dependencies"))
    except Exception:
        return None


def _engine_cache_candidates():
    root = os.path.join(os.path.expanduser("~"), ".velmoria", "engines")
    if not os.path.isdir(root):
        return []
    out = []
    for n in sorted(os.listdir(root)):
        p = os.path.join(root, n, _SHARED_ENC)
        if os.path.isfile(p):
            out.append(p)
    return out


def _resolve_shared_enc(bundle, engine, want_sha=None):
    """(path of a usable shared encoder or None, how it was found / what was rejected)."""
    misses = []

    def _ok(p, how):
        if want_sha is None:
            return True
        if _SED.verify_base(p, want_sha):
            return True
        misses.append(f"{p} ({how}): sha mismatch")
        return False

    if want_sha:
        for p in _SED.store_candidates(want_sha, _SED.dependency_store_dirs()):
            if os.path.isfile(p):
                return p, f"name-trusted content store {p}"

    nm = _member_name(bundle, [_SHARED_ENC])
    if nm is not None:
        p = _stage_member(bundle, nm)
        if _ok(p, "co-located in the bundle"):
            return p, f"co-located in {bundle}"

    cands = []
    if engine:
        cands.append(engine)
    for var in ("MIROVEX2_SHARED_ENC", "MIROVEX2_ENGINE_DIR", "MIROVEX2_ANE_ENGINE"):
        v = os.environ.get(var)
        if v:
            cands.append(v)
    cands.extend(_engine_cache_candidates())

    for c in cands:
        if not c:
            continue
        c = os.fspath(c)
        if os.path.isdir(c):
            p = os.path.join(c, _SHARED_ENC)
            if os.path.isfile(p) and _ok(p, "engine dir"):
                return p, f"engine dir {c}"
            continue
        if os.path.isfile(c):
            if os.path.basename(c) == _SHARED_ENC:
                if _ok(c, "explicit file"):
                    return c, f"explicit file {c}"
                continue
            nm = _member_name(c, [_SHARED_ENC])
            if nm is None:
                continue
            p = _stage_member(c, nm)
            how = f"container {c}"
            if _ok(p, how):
                return p, how
    return None, "; ".join(misses) if misses else "no candidate found"


# --------------------------------------------------------------------------------------
# Int8 decoder selection
# --------------------------------------------------------------------------------------

# Processor description read by the int8-decoder choice; tests point it elsewhere.
_CPUINFO = "/proc/cpuinfo"
_SERVING = f" — serving {COMBINED_MEMBER}"


def int8_dot_isa(cpuinfo=None):
    """The int8 dot-product feature the first "flags" line reports, or None."""
    path = _CPUINFO if cpuinfo is None else cpuinfo
    try:
        f = open(path, encoding="utf-8")
    except OSError:
        return None
    with f:
        try:
            for line in f:
                if line.startswith("flags"):
                    words = set(line.split(":", 1)[1].split())
                    for flag in INT8_DOT_FLAGS:
                        if flag in words:
                            return flag
                    return None
        except OSError:
            return None
    return None


def litert_runtime_version():
    """Version text of the installed "ai-edge-litert" distribution, or None."""
    try:
        from importlib import metadata

        return metadata.version("ai-edge-litert")
    except Exception:
        return None


def _same(a, b):
    """Equality of two JSON values: a text never equals a number, nor true equals 1."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    num = (int, float)
    if (isinstance(a, num) and not isinstance(a, bool)
            and isinstance(b, num) and not isinstance(b, bool)):
        return a == b
    return type(a) is type(b) and a == b


def _written(v):
    return v if isinstance(v, str) else str(v)


def _q8gd_bound(manifest):
    """(declared digest of the variant, "bound") or (None, why the manifest does not bind it)."""
    manifest = manifest or {}
    decl = manifest.get("members_sha256") or {}
    blk = manifest.get(Q8GD_HEADER_KEY)
    want = decl.get(Q8GD_MEMBER)
    if not isinstance(blk, dict) or not want:
        return None, "the header does not bind it (no members_sha256 entry / litert_q8gd block)"
    if not _same(blk.get("sha256"), want):
        return None, "litert_q8gd.sha256 disagrees with members_sha256"
    base_decl = decl.get(COMBINED_MEMBER)
    base_sha = blk.get("base_sha256")
    if (not _same(blk.get("base_member"), COMBINED_MEMBER) or not base_decl
            or not _same(base_sha, base_decl)):
        return None, (f"STALE: cut from {COMBINED_MEMBER} {_written(base_sha)[:12]}"
                      f", the header declares {_written(base_decl)[:12]}")
    return want, "bound"


def _q8gd_runtime_ok(manifest, running):
    """(True, reason) when the variant's recorded runtime gate admits ``running``."""
    blk = (manifest or {}).get(Q8GD_HEADER_KEY) or {}
    gate = blk.get("gate") or {}
    want = gate.get("runtime") if isinstance(gate, dict) else None
    if not want:
        return True, "gate runtime not recorded (published before 2026-10-05)"
    if running is None:
        return False, f"gated on ai-edge-litert {_written(want)}, this process's runtime is unreadable"
    if not (isinstance(want, str) and want == running):
        return False, f"gated on ai-edge-litert {_written(want)}, this process runs {running} — re-gate it"
    return True, f"gated on this runtime (ai-edge-litert {running})"


def _sha256_file(path):
    import hashlib

    with _open_regular(path) as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _read_manifest_file(path):
    """The bytes of a directory bundle's manifest file: a regular file of at most _MAX_MANIFEST
    bytes (a FIFO or a device there is never read)."""
    data = _read_capped(path, _MAX_MANIFEST)
    if data is None:
        raise MemberTooLarge("manifest.json", os.path.getsize(path), _MAX_MANIFEST)
    return data


def _select_q8gd(bundle, cpuinfo=None):
    """(path of the int8-decoder variant to run or None, diagnostic text or "")."""
    try:
        if not os.path.isdir(bundle):
            return None, ""
        p = os.path.join(bundle, Q8GD_MEMBER)
        if not os.path.isfile(p):
            return None, ""
        mode = (os.environ.get(Q8GD_ENV) or "auto").strip().lower()
        if mode in ("0", "off", "false", "no"):
            return None, f"{Q8GD_LOG} off ({Q8GD_ENV}={mode}){_SERVING}"
        isa = int8_dot_isa(cpuinfo)
        if isa is None:
            return None, (f"{Q8GD_LOG} FALLBACK: this CPU has no int8 dot product "
                          f"(no avx512_vnni / avx_vnni; int8 measured 0.88-0.93x on AVX2){_SERVING}")
        manifest = json.loads(_read_manifest_file(os.path.join(bundle, "manifest.json")).decode("utf-8"))
        want, why = _q8gd_bound(manifest)
        if want is None:
            return None, f"{Q8GD_LOG} FALLBACK: {why}{_SERVING}"
        running = litert_runtime_version()
        rt_ok, rt_why = _q8gd_runtime_ok(manifest, running)
        if not rt_ok:
            return None, f"{Q8GD_LOG} FALLBACK: {rt_why}{_SERVING}"
        got = _sha256_file(p)
        if got != want:
            return None, f"{Q8GD_LOG} FALLBACK: bytes {got[:12]} != declared {want[:12]}{_SERVING}"
        return p, f"{Q8GD_LOG} SELECTED {Q8GD_MEMBER} (int8 decoder; cpu {isa}; sha {want[:12]} bound; {rt_why})"
    except Exception as e:
        return None, f"{Q8GD_LOG} FALLBACK: {type(e).__name__}: {e}{_SERVING}"


# --------------------------------------------------------------------------------------
# Bundle loading
# --------------------------------------------------------------------------------------

_CONTRACT = (COMBINED_MEMBER, "identity.tflite", _SHARED_ENC)


def _canon_size_wrong(nbytes):
    """Refuse a canon of ``nbytes``: a byte count that is no whole number of floats fails as
    the conversion to floats would, any other is the FATAL size line."""
    if nbytes % 4:
        raise ValueError("buffer size must be a multiple of element size")
    _refuse(f"FATAL: canon.bin has {nbytes // 4} floats, expected {LC * PLANE}")


def _read_canon(stream, size):
    """The canon latent, read straight into its own array (one copy, never two). A member
    whose declared size is already wrong is refused without being read."""
    want = LC * PLANE * 4
    if size != want:
        _canon_size_wrong(size)
    canon = np.empty(LC * PLANE, dtype=np.float32)
    got = _read_into(stream, memoryview(canon).cast("B"))
    if got != want:  # the member held less than it declared
        _canon_size_wrong(got)
    return canon


def _refuse(msg):
    """Log the FATAL line and end the process with status 3 (staged files go at exit)."""
    _elog(msg)
    raise SystemExit(3)


def load_bundle(bundle, engine=None):
    """Open the bundle: (model paths, model name, canon latent), or refuse with status 3."""
    with _member(bundle, ["canon.bin", "canon.f32"]) as m:
        if m is None:
            _refuse(f"FATAL: no canon.bin in {bundle} (per-identity canon latent required)")
        canon = _read_canon(m[2], m[1])

    cnm = _member_name(bundle, [COMBINED_MEMBER])
    if cnm is not None:
        q8, q8_why = _select_q8gd(bundle)
        if q8_why:
            _elog(q8_why)
        if q8 is not None:
            return [q8], os.path.basename(q8), canon
        return [_stage_member(bundle, cnm)], cnm, canon

    inm = _member_name(bundle, ["identity.tflite"])
    if inm is not None:
        if _SED is None:
            _refuse(
                f"FATAL: {bundle} is a two-artifact split, but this engine has no pairguard.py "
                "(the base-verification policy) — searched the repo tools/ dir and this host's own "
                f"directory ({_PAIRGUARD_WHY}). Without it the base pairing cannot be verified, and an "
                "unverified pairing renders a different face with no error. Vendor tools/pairguard.py "
                "beside this host in the engine artifact. (The combined-member path does not need it "
                "and is unaffected.)"
            )
        want = _declared_base_sha(bundle)
        colocated = _member_name(bundle, [_SHARED_ENC]) is not None
        if want is None and not colocated:
            _refuse(
                f"FATAL: {bundle} carries identity.tflite (the two-artifact split's DELTA half) and "
                f"declares no {_SED.SHARED_ENC_ID!r} base in its manifest dependencies[], and carries no "
                "shared-enc.tflite of its own. There is no way to tell which shared-enc.tflite it was "
                "cut against, and the wrong one renders a DIFFERENT FACE with no error (measured "
                "2026-09-01: 181 of 181 frames wrong, silently). Re-emit the container with "
                "tools/crateforge.py, which stamps the base content address."
            )
        enc_path, how = _resolve_shared_enc(bundle, engine, want)
        if enc_path is None:
            if want:
                _refuse(
                    f"FATAL: {bundle} was cut against shared-enc.tflite sha256={want} and that base is "
                    f"NOT on this machine. Resolution: {how}. Put it in the content store "
                    f"(${{VELMORIA_DEPS_DIR}} or ~/.velmoria/deps, as <store>/{want} or "
                    f"<store>/{want[:2]}/{want}), or pass --engine <dir|.engine> holding exactly that "
                    "base. A base with the right NAME and the wrong CONTENT is refused here on purpose."
                )
            _refuse(
                f"FATAL: {bundle} carries identity.tflite (two-artifact split) but no engine "
                "shared-enc.tflite was found. Provide it via --engine <dir|.engine>, "
                "MIROVEX2_SHARED_ENC=<file>, or install the linux engine (`velmoria engine install "
                "linux`) into ~/.velmoria/engines/."
            )
        id_path = _stage_member(bundle, inm)
        if want and how.startswith("name-trusted"):
            _elog(f"two-artifact split: base sha256={want[:12]}… resolved by CONTENT ADDRESS "
                  f"(name-trusted, NOT re-hashed, per storeward.h) via {how}")
        elif want:
            _elog(f"two-artifact split: base sha256={want[:12]}… VERIFIED (bytes hashed) via {how}")
        else:
            _elog(f"two-artifact split: base UNVERIFIED (artifact declares no "
                  f"{_SED.SHARED_ENC_ID!r} dependency; using the bundle's own copy) — re-emit with "
                  "tools/crateforge.py to bind it")
        _elog(f"two-artifact split: enc={enc_path} + id={id_path}")
        return [enc_path, id_path], "shared-enc.tflite+identity.tflite", canon

    odd = sorted(n for n in _listing(bundle) if n.endswith(".tflite") and n not in _CONTRACT)
    if odd:
        _refuse(
            f"FATAL: {bundle} carries UNEXPECTED tflite member(s) {odd!r} and none of the contract "
            f"renderers. mirovex-2 names exactly two renderer shapes: {COMBINED_MEMBER}, OR "
            "identity.tflite + an engine shared-enc.tflite. Other .tflite names are not loaded: "
            "re-pack the member under its contract name."
        )
    _refuse(
        f"FATAL: no LiteRT tflite member in {bundle} (expected {COMBINED_MEMBER}, OR identity.tflite "
        "+ an engine shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in v1)"
    )
