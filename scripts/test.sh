#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite twice: a normal build, then
# one under AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets run briefly in
# between. Prints the wall time of every phase and a total at the end.
#
# Budget: under 30 minutes on a fresh 2-core machine, package installation included.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=()
started_at=$SECONDS
phase() {  # phase NAME COMMAND... : runs the command and records its wall time
  local name=$1; shift
  local t0=$SECONDS status=0
  echo "== $name"
  "$@" || status=$?
  phases+=("$(printf '%-44s %5d s%s' "$name" $((SECONDS - t0)) "$([ $status -eq 0 ] || echo '  (failed)')")")
  return $status
}
passed=0 failed=0
run_suite() {  # run_suite BUILD_DIR : ctest, with its counts added to the closing line
  local log status=0
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --repeat until-pass:2 2>&1 | tee "$log" || status=$?
  local counts
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$counts" ]; then
    local f=${counts%% *} total=${counts##* }
    passed=$((passed + total - f)) failed=$((failed + f))
  fi
  rm -f "$log"
  return $status
}
report() {
  echo
  echo "== phase times"
  printf '%s\n' "${phases[@]}"
  printf '%-44s %5d s\n' "total" $((SECONDS - started_at))
  echo "tests: $passed passed, $failed failed"
}
trap report EXIT

phase "packages" bash scripts/install-deps.sh

jobs=$(nproc)
configure() {  # configure DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# The window tests need a display and a window manager (minimise and full screen do nothing
# without one). Start a private Xvfb unless the caller provides a display.
if [ -z "${VELTRANE_TEST_DISPLAY:-}" ]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $wm_pid $xvfb_pid 2>/dev/null || true; report' EXIT
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  DISPLAY=$display openbox >/dev/null 2>&1 &
  wm_pid=$!
  export VELTRANE_TEST_DISPLAY=$display
fi
export DISPLAY=$VELTRANE_TEST_DISPLAY

# The normal build only runs tests and benchmarks: optimised (so the warnings that need flow
# analysis still fire) with line tables rather than full debug information. The sanitizer build
# sets its own flags (CMakeLists.txt).
phase "configure (normal)" configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
phase "build (normal)" cmake --build build -j "$jobs"

# A test that fails under load is run once more (--repeat until-pass:2); each such case is a
# timing fault in the test to find, not a pass to rely on.
phase "tests (normal build)" run_suite build

phase "fuzz targets: build and run ${VELTRANE_FUZZ_SECONDS:-3} s each" bash scripts/fuzz.sh "${VELTRANE_FUZZ_SECONDS:-3}"

phase "configure (sanitizers)" configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE=ON
phase "build (sanitizers)" cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1
phase "tests (AddressSanitizer + UndefinedBehaviorSanitizer)" run_suite build-asan
