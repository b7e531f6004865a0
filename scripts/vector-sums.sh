#!/usr/bin/env bash
# Writes the SHA256SUMS of test-vector sets (tests/vectors/<set>/): every file of the set but its
# README.md and the list itself. Run it after adding or refreshing a set, then commit both.
#   bash scripts/vector-sums.sh [SET...]      (default: every set)
set -euo pipefail
cd "$(dirname "$0")/../tests/vectors"
sets=("$@")
(( ${#sets[@]} )) || mapfile -t sets < <(find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | LC_ALL=C sort)
for set in "${sets[@]}"; do
  [[ -d $set ]] || { echo "no set tests/vectors/$set" >&2; exit 2; }
  (cd "$set" && find . -type f ! -name SHA256SUMS ! -path ./README.md -printf '%P\n' | LC_ALL=C sort |
     xargs -r -d '\n' sha256sum > SHA256SUMS)
  echo "tests/vectors/$set/SHA256SUMS: $(wc -l < "$set/SHA256SUMS") files"
done
