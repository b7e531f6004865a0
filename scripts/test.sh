#!/usr/bin/env bash
# Installs the test needs and runs every test: the C++ suite (CTest) and the Python suite (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERVEL_WERROR=ON -DMERVEL_BUILD_TESTS=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

python3 -m pip install -q --disable-pip-version-check .
MERVEL_BUILD_DIR="$PWD/$build" python3 -m pytest -q tests/python
