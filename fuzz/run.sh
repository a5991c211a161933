#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time (default 10 s) from
# its seed corpus, as many at once as there are cores. New inputs go to a scratch directory,
# not into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
CXX=${CXX:-clang++}
names=()
for target in fuzz/corpus/*/; do names+=("$(basename "$target")"); done
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_FUZZ=ON -DMOVRA_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${names[@]/#/fuzz_}" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs one target; its log is printed once it ends, so that runs side by side do not mix.
run() {
  mkdir -p "$scratch/$1"
  if build-fuzz/bin/fuzz_"$1" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$1-" \
       "$scratch/$1" "fuzz/corpus/$1/" > "$scratch/$1.log" 2>&1; then
    echo "== fuzz_$1 (${seconds}s): $(grep -E 'stat::number_of_executed_units' "$scratch/$1.log")"
  else
    tail -40 "$scratch/$1.log"
    echo "fuzz_$1 failed" >&2
    return 1
  fi
}

failed=0
running=0
for name in "${names[@]}"; do
  if (( running >= $(nproc) )); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run "$name" &
  running=$((running + 1))
done
while (( running > 0 )); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
