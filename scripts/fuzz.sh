#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in build-fuzz and runs each
# for a fixed time, starting from the committed seeds in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    (default: 60 s each, every target)
#   FUZZ_RUNS=N scripts/fuzz.sh 0 TARGET     (N executions instead of a time)
#
# New inputs go to build-fuzz/corpus/<target>/ (the committed seeds are only read); a crash
# leaves its input in build-fuzz/crashes/ and ends the script with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(open_envelope env_file reply sync_operation safe_archive page_callback agent_card devnet_request outside_page)
fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++ -DVELTRANE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/crashes
status=0
for target in "${targets[@]}"; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  limit=(-max_total_time="$seconds")
  [ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS")
  echo "== fuzz_$target"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "build-fuzz/fuzz/fuzz_$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$target-" "$work" "fuzz/corpus/$target" 2>"build-fuzz/fuzz_$target.log"; then
    echo "fuzz_$target failed; see build-fuzz/fuzz_$target.log and build-fuzz/crashes/"
    tail -n 30 "build-fuzz/fuzz_$target.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "build-fuzz/fuzz_$target.log" || true
done
exit $status
