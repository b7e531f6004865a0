#!/usr/bin/env bash
# Installs everything and the `mervel` package (extension, Python package, native command) into the
# project's virtual environment `.venv`: `. .venv/bin/activate` puts `mervel` and that Python first
# on PATH (or call `.venv/bin/mervel`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Without build isolation the package builds with the venv's scikit-build-core, offline, and its
# build tree (build/<wheel tag>) is reused by the next run.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
