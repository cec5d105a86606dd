"""Builders of mirovex-2 bundles for tests.

- ``make_bundle(dirpath, form="dir", split=False, color=None, face=False, manifest=None)``
  builds a real bundle from the generated LiteRT test models and returns its path.
- ``pack_bundle(dirpath, members, form="dir")`` writes given member bytes in one of the three
  forms (for tests that do not run the models).
- ``sha256_hex(data)``: the lower-case hex SHA-256 of a byte string.
"""

import hashlib
import json
import os
import zipfile

from tools.avatars import write_imx

# Must match SHARED_ENC_ID of the host's pairguard module.
SHARED_ENC_ID = "mirovex2/shared-enc"
_NAMES = {"dir": "avatar", "imx": "avatar.imx", "zip": "avatar.zip"}


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def pack_bundle(dirpath, members, form="dir"):
    """Write ``members`` ({name: bytes}) as a bundle under ``dirpath``; returns the bundle path.

    form "dir": the directory ``dirpath/avatar`` with one file per member; "imx":
    ``dirpath/avatar.imx`` (`tools.avatars.write_imx`); "zip": ``dirpath/avatar.zip`` (deflated).
    """
    if form not in _NAMES:
        raise ValueError(f"unknown bundle form {form!r}")
    os.makedirs(dirpath, exist_ok=True)
    path = os.path.join(os.fspath(dirpath), _NAMES[form])
    if form == "dir":
        os.makedirs(path, exist_ok=True)
        for n, d in members.items():
            with open(os.path.join(path, n), "wb") as f:
                f.write(d)
    elif form == "imx":
        write_imx(path, members)
    else:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            for n, d in members.items():
                zf.writestr(n, d)
    return path


def make_bundle(dirpath, form="dir", split=False, color=None, face=False, manifest=None):
    """Build a real mirovex-2 bundle under ``dirpath`` and return its path.

    - form: "dir" (directory ``dirpath/avatar``), "imx" (``dirpath/avatar.imx``) or "zip"
      (``dirpath/avatar.zip``).
    - members: "canon.bin" (``litert_gen.canon_latent()``), the model members and
      "manifest.json"; "color.json" (the JSON of ``color``) when ``color`` is a dict.
    - split=False: one "combined_litert.tflite" with all five signatures.
      split=True: "identity.tflite" plus the bundle's own "shared-enc.tflite"; the manifest's
      ``dependencies`` declares the shared encoder's SHA-256, so the host verifies that copy.
    - face=True: the demo decoder (a face whose mouth follows the speech; the rest keeps its
      colour from frame to frame).
    - manifest: None for the default manifest ({"engine": "mirovex2", "members_sha256": {...},
      plus "dependencies" for a split}); a dict is written as JSON in its place, bytes as they are.

    The host searches its content store before the bundle's own copy: tests point HOME or
    VELMORIA_DEPS_DIR at a temporary directory (``isolate_host_env`` does).
    """
    from tools import litert_gen

    os.makedirs(dirpath, exist_ok=True)
    work = os.path.join(os.fspath(dirpath), ".models")
    os.makedirs(work, exist_ok=True)
    members = {"canon.bin": litert_gen.canon_latent().astype("<f4").tobytes()}
    if split:
        enc = os.path.join(work, "shared-enc.tflite")
        ident = os.path.join(work, "identity.tflite")
        litert_gen.write_split(enc, ident, face=face)
        for name, p in (("identity.tflite", ident), ("shared-enc.tflite", enc)):
            with open(p, "rb") as f:
                members[name] = f.read()
    else:
        comb = os.path.join(work, "combined_litert.tflite")
        litert_gen.write_combined(comb, face=face)
        with open(comb, "rb") as f:
            members["combined_litert.tflite"] = f.read()
    if color is not None:
        members["color.json"] = json.dumps(color).encode("utf-8")
    if manifest is None:
        man = {"engine": "mirovex2",
               "members_sha256": {n: sha256_hex(d) for n, d in members.items()}}
        if split:
            man["dependencies"] = [
                {"id": SHARED_ENC_ID, "sha256": sha256_hex(members["shared-enc.tflite"])}]
        members["manifest.json"] = json.dumps(man, indent=1).encode("utf-8")
    elif isinstance(manifest, (bytes, bytearray)):
        members["manifest.json"] = bytes(manifest)
    else:
        members["manifest.json"] = json.dumps(manifest, indent=1).encode("utf-8")
    return pack_bundle(dirpath, members, form)


# Besides every MIROVEX2_* variable, what else steers the host.
_HOST_ENV = ("VELMORIA_DEPS_DIR", "TESKAL_THREADS")


def host_env(root, base=os.environ):
    """An environment for the host kept inside ``root``: ``base`` without any of the host's own
    variables (every MIROVEX2_* one, VELMORIA_DEPS_DIR, TESKAL_THREADS), with HOME (engine cache,
    content store) at ``root/home`` and the staging directory at ``root/stage``, both made."""
    root = os.fspath(root)
    env = {k: v for k, v in base.items() if not (k.startswith("MIROVEX2_") or k in _HOST_ENV)}
    home, stage = os.path.join(root, "home"), os.path.join(root, "stage")
    os.makedirs(home, exist_ok=True)
    os.makedirs(stage, exist_ok=True)
    env.update(HOME=home, MIROVEX2_STAGE_DIR=stage)
    return env


def isolate_host_env(monkeypatch, root):
    """Give this process the environment of ``host_env(root)`` through ``monkeypatch``; returns
    the home directory."""
    env = host_env(root)
    for k in set(os.environ) - set(env):
        monkeypatch.delenv(k)
    for k, v in env.items():
        if os.environ.get(k) != v:
            monkeypatch.setenv(k, v)
    return env["HOME"]
