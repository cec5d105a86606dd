#!/usr/bin/env bash
# Idempotent set-up: Debian packages the project needs, a virtual environment in .venv,
# and the package (built from source) with its test extras.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

# ffmpeg: audio decoding and MP4 writing; espeak-ng: speech for the demo.
missing=()
for pkg in ffmpeg espeak-ng; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-}"
if [ -z "$PY" ]; then
  if command -v python3.11 >/dev/null 2>&1; then PY=python3.11; else PY=python3; fi
fi
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv with $PY"
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check scikit-build-core pybind11 cmake ninja
# Editable install: Python sources are used in place; the C++ extensions are built here
# (rerun `make setup` after changing them), never on import.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation -e '.[test]'
.venv/bin/python -c "import velmoria._mirovex2._reelhost" >/dev/null
echo "setup: ready (.venv)"
