#!/usr/bin/env bash
# Installs what mervel needs on Debian 12: the build toolchain and libraries, and with --test also
# what the test suite needs (GoogleTest, clang 19 for sanitizers and fuzzers, Python test peers, the
# Unicode Character Database that the template engine's tables are checked against), and
# with --bench what bench/run.py needs (nlohmann-json, the Python peers, orjson, matplotlib).
set -euo pipefail

want_test=0
want_bench=0
for option in "$@"; do
  case "$option" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
    *) echo "usage: $0 [--test] [--bench]" >&2; exit 2 ;;
  esac
done

packages=(g++ make cmake ninja-build pkg-config libssl-dev libcli11-dev python3-dev)
if (( want_test )); then
  packages+=(libgtest-dev libgmock-dev nlohmann-json3-dev libbenchmark-dev
             clang-19 libclang-rt-19-dev libfuzzer-19-dev openssl unicode-data)
fi
if (( want_bench )); then
  packages+=(nlohmann-json3-dev time)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check "scikit-build-core>=0.8"
if (( want_test )); then
  python3 -m pip install -q --disable-pip-version-check pytest cbor2 cryptography jinja2 jsonschema mypy
fi
if (( want_bench )); then
  python3 -m pip install -q --disable-pip-version-check cbor2 cryptography jinja2 orjson matplotlib
fi
