#!/usr/bin/env bash
# Installs everything and the `mervel` package (extension, Python package, native command).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 -m pip install -q --disable-pip-version-check .
