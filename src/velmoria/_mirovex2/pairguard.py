"""Base verification for two-artifact mirovex-2 bundles.

A two-artifact bundle carries ``identity.tflite``, the avatar's delta half, and names in
its manifest's ``dependencies`` the SHA-256 of the shared encoder it was cut against. This
module reads that declaration, lists the content store where installed bases live and
checks a candidate file against the declared digest. The host loads it by file location.

A ``dependencies`` entry for the shared encoder is an object
``{"id": SHARED_ENC_ID, "sha256": "<64 lower-case hex digits>"}``; the value of
``dependencies`` is a list of such objects (entries for other ids are ignored). The content
store is ``$VELMORIA_DEPS_DIR`` when set, else ``~/.velmoria/deps``; a base lies there as
``<store>/<digest>`` or ``<store>/<first two digits>/<digest>``.
"""

import os
import re

__all__ = ["SHARED_ENC_ID", "base_sha256_of", "dependency_store_dirs", "store_candidates", "verify_base"]

SHARED_ENC_ID = "mirovex2/shared-enc"

_HEX64 = re.compile(r"[0-9a-f]{64}")


def base_sha256_of(dependencies):
    """The shared-encoder digest that ``dependencies`` declares, or None when it declares none.

    ``dependencies`` is a list of ``{"id": ..., "sha256": ...}`` objects, or an object that maps
    an id to such an entry or straight to the digest. A declared digest is returned as text even
    when it is malformed, so that it never verifies and the bundle is refused rather than served
    with an unchecked base.
    """
    if isinstance(dependencies, dict):
        if SHARED_ENC_ID not in dependencies:
            return None
        entry = dependencies[SHARED_ENC_ID]
        sha = entry.get("sha256") if isinstance(entry, dict) else entry
    elif isinstance(dependencies, list):
        for entry in dependencies:
            if isinstance(entry, dict) and entry.get("id") == SHARED_ENC_ID:
                sha = entry.get("sha256")
                break
        else:
            return None
    else:
        return None
    return sha if isinstance(sha, str) else str(sha)


def dependency_store_dirs():
    """Directories of the content store, in search order."""
    env = os.environ.get("VELMORIA_DEPS_DIR", "").strip()
    if env:
        return [env]
    return [os.path.join(os.path.expanduser("~"), ".velmoria", "deps")]


def store_candidates(want_sha, dirs):
    """Store paths that would hold the base with digest ``want_sha``, in the order to try.

    Only a well-formed digest (64 lower-case hex digits) names a store file, so a declared
    value can never point outside the store.
    """
    if not isinstance(want_sha, str) or not _HEX64.fullmatch(want_sha):
        return []
    out = []
    for d in dirs:
        out.append(os.path.join(d, want_sha))
        out.append(os.path.join(d, want_sha[:2], want_sha))
    return out


def _sha256_file(path):
    import hashlib

    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def verify_base(path, want_sha):
    """True when the file at ``path`` hashes to ``want_sha``."""
    if not isinstance(want_sha, str) or not _HEX64.fullmatch(want_sha):
        return False
    return _sha256_file(path) == want_sha
