#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds and checks the Debian packages, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-test/), and runs every test; then builds
# the concurrency-heavy test programs with ThreadSanitizer and runs them too.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"

# The Debian packages, built (build-release/, dist/) and checked in a throwaway root.
./scripts/package.sh dist
./scripts/check-package.sh dist

./scripts/build.sh test
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300

./scripts/build.sh tsan
# Suppressions only for libraries that are not ours (see the file).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
