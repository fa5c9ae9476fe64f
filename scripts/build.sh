#!/usr/bin/env bash
# Configures and builds into build/ (the service binary is build/klvmanager).
# Usage: scripts/build.sh [release|test]
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
jobs="$(nproc 2>/dev/null || echo 2)"
case "$mode" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_SANITIZE=OFF) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=Debug -DKLV_SANITIZE=ON) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
cmake -S . -B build -G Ninja "${flags[@]}" >/dev/null
cmake --build build -j "$jobs"
