#!/usr/bin/env bash
# Builds the benchmarks without sanitizers (build-bench/) and runs the one named, or all.
# Usage: scripts/bench.sh [startup_bench ...]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLV_SANITIZE=OFF -DKLV_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)"
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=($(cd build-bench/bench && ls *_bench))
for b in "${benches[@]}"; do
  ./build-bench/bench/"$b"
done
