#!/usr/bin/env bash
# Configures and builds, each mode in a directory of its own so that one never rebuilds the
# other: release into build/ (the service build/klvmanager, the client build/klvctl and the
# simulator build/klv-modbus-sim), test into build-test/ (AddressSanitizer and
# UndefinedBehaviorSanitizer, every test program), tsan into build-tsan/ (ThreadSanitizer, the
# concurrency-heavy test programs only).
# Usage: scripts/build.sh [release [TARGET...]|test|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
jobs="$(nproc 2>/dev/null || echo 2)"
shift || true
targets=()
case "$mode" in
  release)
    dir=build
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_SANITIZE=OFF -DKLV_TESTS=OFF -DKLV_BENCH=OFF)
    targets=("$@")
    ;;
  test)
    dir=build-test
    flags=(-DCMAKE_BUILD_TYPE=Debug -DKLV_SANITIZE=ON)
    ;;
  tsan)
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_SANITIZE=OFF \
      -DKLV_TSAN=ON -DKLV_BENCH=OFF >/dev/null
    cmake --build build-tsan -j "$jobs" --target platform_tests bus_tests model_tests device_tests providers_tests units_tests ctl_tests clickhouse_tests storage_tests host_tests
    exit 0
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi
