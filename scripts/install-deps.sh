#!/usr/bin/env bash
# Installs what mervel needs on Debian 12 or 13: the build toolchain and libraries from Debian (with
# p11-kit for PKCS#11 URIs), and the project's virtual environment `.venv` (Debian's own python3
# refuses `pip install` into the system, PEP 668) with the Python build backend. With --test also
# what the test suite needs (GoogleTest, clang 19 for sanitizers and fuzzers, SoftHSM2 and OpenSC's
# pkcs11-tool as the PKCS#11 token, the Python test peers and CDDL validators, the Unicode Character
# Database the template engine's tables are checked against), with --bench what bench/run.py needs.
# What is installed already is skipped, so a second run costs a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

want_test=0
want_bench=0
for option in "$@"; do
  case "$option" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
    *) echo "usage: $0 [--test] [--bench]" >&2; exit 2 ;;
  esac
done

# Package names that exist on both Debian 12 (bookworm) and 13 (trixie).
packages=(g++ make cmake ninja-build pkg-config libssl-dev nettle-dev libgmp-dev zlib1g-dev libzstd-dev libp11-kit-dev libcli11-dev python3-dev python3-venv)
if (( want_test )); then
  packages+=(libgtest-dev libgmock-dev nlohmann-json3-dev libbenchmark-dev
             clang-19 libclang-rt-19-dev libfuzzer-19-dev openssl unicode-data
             softhsm2 opensc)
fi
if (( want_bench )); then
  packages+=(nlohmann-json3-dev time)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: needs root or sudo for: ${missing[*]}" >&2; exit 1; }
    SUDO=sudo
  fi
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The project's virtual environment. A venv left broken by an interrupted run (no working
# interpreter) is made again.
venv=.venv
if ! "$venv/bin/python" -c "import pip" >/dev/null 2>&1; then
  rm -rf "$venv"
  python3 -m venv "$venv"
fi

requirements=("scikit-build-core>=0.8")
(( want_test )) && requirements+=(pytest cbor2 cryptography jinja2 jsonschema mypy cddl-verifier)
(( want_bench )) && requirements+=(cbor2 cryptography jinja2 orjson matplotlib)
# pip answers "already satisfied" without the network when nothing is missing.
"$venv/bin/python" -m pip install -q --disable-pip-version-check "${requirements[@]}"

# zcbor, the second CDDL validator of the tests, in an environment of its own: zcbor 0.9.1 imports
# names that cbor2 6 (the tests' peer) no longer has. The tests use it when it is there.
if (( want_test )); then
  zcbor_venv=.venv-zcbor
  if ! "$zcbor_venv/bin/python" -c "import zcbor" >/dev/null 2>&1; then
    rm -rf "$zcbor_venv"
    python3 -m venv "$zcbor_venv"
  fi
  "$zcbor_venv/bin/python" -m pip install -q --disable-pip-version-check "zcbor==0.9.1" "cbor2<6"
fi
