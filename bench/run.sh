#!/usr/bin/env bash
# One command for the whole comparison: installs the peers, builds a Release tree with the
# bench host and the in-process benchmark, runs both. Extra arguments go to run.py (--quick:
# small workloads, a smoke run of under a minute, as CI runs it; --runs 9; --workdir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
for a in "$@"; do [ "$a" = --quick ] && quick=true; done

need=()
for tool in openssl rhash hashdeep strace python3 cmake; do command -v "$tool" >/dev/null || need+=("$tool"); done
[ -x /usr/bin/time ] || need+=(time)
dpkg -s libbenchmark-dev >/dev/null 2>&1 || need+=(libbenchmark-dev)
dpkg -s libssl-dev >/dev/null 2>&1 || need+=(libssl-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" build-essential pkg-config >/dev/null
  else
    echo "missing: ${need[*]} (run as root to install them, or install them yourself)" >&2
  fi
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null

echo "== machine"
lscpu | grep -E '^(Model name|Architecture|CPU\(s\))' || true
grep -o -m1 -w -E 'sha_ni|sha2' /proc/cpuinfo | head -1 | sed 's/^/CPU SHA-2 instructions: /' || true
uname -sr
uptime

if [ -x build-bench/bin/bench_digest ]; then
  echo "== in-process digest engine (Google Benchmark)"
  if $quick; then
    build-bench/bin/bench_digest --benchmark_min_time=0.01 --benchmark_filter='/(0|32768|1048576)$'
  else
    build-bench/bin/bench_digest --benchmark_min_time=0.2
  fi
fi

echo "== movra against the peers"
python3 bench/run.py --build build-bench "$@"
