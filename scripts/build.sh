#!/usr/bin/env bash
# Configures and builds: release and test into build/ (the service binary is build/klvmanager),
# tsan into build-tsan/ (ThreadSanitizer, the concurrency-heavy test programs only).
# Usage: scripts/build.sh [release|test|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
jobs="$(nproc 2>/dev/null || echo 2)"
case "$mode" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_SANITIZE=OFF) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=Debug -DKLV_SANITIZE=ON) ;;
  tsan)
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_SANITIZE=OFF \
      -DKLV_TSAN=ON -DKLV_BENCH=OFF >/dev/null
    cmake --build build-tsan -j "$jobs" --target platform_tests bus_tests model_tests device_tests providers_tests units_tests
    exit 0
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
cmake -S . -B build -G Ninja "${flags[@]}" >/dev/null
cmake --build build -j "$jobs"
