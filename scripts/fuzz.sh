#!/usr/bin/env bash
# libFuzzer targets for every decoder of outside input, built with clang into build-fuzz/.
# Usage:
#   scripts/fuzz.sh replay                  build, then run every target once over its corpus
#   scripts/fuzz.sh run TARGET [SECONDS]    fuzz one target (default 600 s); new inputs go to
#                                           build-fuzz/corpus/TARGET, findings to build-fuzz/findings
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKLV_FUZZ=ON -DKLV_TESTS=OFF -DKLV_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
targets=(request equipment provider_file hook_expression cron modbus_frame config_file topic_filter json_member ws_frame redact peer_values register_codec clickhouse_answer clickhouse_dsn clickhouse_block history_request lua_sandbox file_category)
case "${1:-replay}" in
  replay)
    for t in "${targets[@]}"; do
      echo "== $t"
      ./build-fuzz/tests/fuzz/fuzz_"$t" -runs=0 "tests/fuzz/corpus/$t" 2>&1 | tail -1
    done
    ;;
  run)
    t="${2:?target}"
    seconds="${3:-600}"
    mkdir -p "build-fuzz/corpus/$t" build-fuzz/findings
    dict=()
    if [[ -f "tests/fuzz/$t.dict" ]]; then dict=(-dict="tests/fuzz/$t.dict"); fi
    ./build-fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      "${dict[@]}" -artifact_prefix="build-fuzz/findings/$t-" "build-fuzz/corpus/$t" \
      "tests/fuzz/corpus/$t"
    ;;
  *) echo "unknown command $1" >&2; exit 2 ;;
esac
