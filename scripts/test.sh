#!/usr/bin/env bash
# Installs the test needs and runs every test:
#  1. gcc build with -Werror, the C++ suite (CTest);
#  2. the package installed with pip into the project's virtual environment (.venv, made by
#     install-deps.sh), the Python suite (pytest) run by that environment's Python;
#  3. one clang-19 build with ASan+UBSan holding the tests, the fuzz targets, the fault-injection
#     walk and the extension module: CTest under the sanitizers (the fuzz corpora are replayed there
#     as tests, the walk fails every allocation of its operations in turn), the Python
#     suite against the sanitized extension, and each fuzz target for a short fixed budget on a copy
#     of its corpus.
# MERVEL_FUZZ_SECONDS sets the budget per fuzz target (default 30; 0 skips fuzzing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
python=$PWD/.venv/bin/python

jobs=$(nproc)
fuzz_seconds=${MERVEL_FUZZ_SECONDS:-30}
started=$SECONDS
step() { echo "== [$((SECONDS - started))s] $*"; }

step "gcc build"
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERVEL_WERROR=ON -DMERVEL_BUILD_TESTS=ON
cmake --build "$build" -j"$jobs"
step "ctest (gcc)"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

step "pip install"
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation .
step "pytest"
MERVEL_BUILD_DIR="$PWD/$build" "$python" -m pytest -q tests/python

step "clang-19 ASan+UBSan build"
asan=build/asan
CC=clang-19 CXX=clang++-19 cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERVEL_WERROR=ON \
  -DMERVEL_BUILD_TESTS=ON -DMERVEL_SANITIZE=ON -DMERVEL_BUILD_FUZZ=ON -DMERVEL_BUILD_PYTHON=ON -DMERVEL_FAULT_INJECTION=ON \
  -DPython_EXECUTABLE="$python"
cmake --build "$asan" -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step "ctest (ASan+UBSan, with the fuzz corpora and the fault walk)"
ctest --test-dir "$asan" --output-on-failure -j"$jobs"

# The interpreter is not instrumented, so the ASan runtime is preloaded for the sanitized extension;
# leak checking is off there because the interpreter keeps memory until exit by design. The programs
# the suite starts come from the gcc build (MERVEL_BUILD_DIR); they were checked by the ctest above.
extension=$(find "$asan/python" -maxdepth 1 -name '_mervel*.so' -print -quit 2>/dev/null || true)
if [[ -n "$extension" ]]; then
  step "pytest against the sanitized extension"
  asan_runtime=$(clang-19 -print-file-name=libclang_rt.asan-x86_64.so)
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 LD_PRELOAD="$asan_runtime" \
    PYTHONPATH="$PWD/$(dirname "$extension"):$PWD/python" MERVEL_BUILD_DIR="$PWD/$build" \
    "$python" -m pytest -q -p no:cacheprovider -m "not leak" tests/python
fi

if (( fuzz_seconds > 0 )); then
  runs=$asan/fuzz-runs
  rm -rf "$runs"
  for fuzzer in "$asan"/fuzz/fuzz_*; do
    name=$(basename "$fuzzer")
    [[ -x "$fuzzer" && "$name" != *_replay ]] || continue
    target=${name#fuzz_}
    step "fuzz $target for ${fuzz_seconds}s"
    mkdir -p "$runs/$target/corpus" "$runs/$target/artifacts"
    cp fuzz/corpus/"$target"/* "$runs/$target/corpus/"
    dict=()
    [[ -f fuzz/dict/$target.dict ]] && dict=(-dict="fuzz/dict/$target.dict")
    if ! "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -malloc_limit_mb=1024 -print_final_stats=1 \
         "${dict[@]}" -artifact_prefix="$runs/$target/artifacts/" "$runs/$target/corpus" \
         > "$runs/$target/log" 2>&1; then
      tail -n 60 "$runs/$target/log"
      echo "fuzz $target found a failure; the input is in $runs/$target/artifacts/" >&2
      exit 1
    fi
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$runs/$target/log" || true
  done
fi
step "all tests passed"
