#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time (default 10 s) from
# its seed corpus. New inputs go to a scratch directory, not into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
CXX=${CXX:-clang++}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_FUZZ=ON -DMOVRA_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in fuzz/corpus/*/; do
  name=$(basename "$target")
  mkdir -p "$scratch/$name"
  echo "== fuzz_$name (${seconds}s)"
  if ! build-fuzz/bin/fuzz_"$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$name-" \
       "$scratch/$name" "$target" > "$scratch/$name.log" 2>&1; then
    tail -40 "$scratch/$name.log"
    echo "fuzz_$name failed" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units' "$scratch/$name.log"
done
