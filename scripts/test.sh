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
  ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 | tee "$log" || status=$?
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
# On the way out (a failed phase included): stop what still runs in the background (the
# sanitizer build, the display), then print the phase times.
finish() {
  local pid
  for pid in $(jobs -p); do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  report
}
trap finish EXIT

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
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  DISPLAY=$display openbox >/dev/null 2>&1 &
  export VELTRANE_TEST_DISPLAY=$display
fi
export DISPLAY=$VELTRANE_TEST_DISPLAY

# The sanitizer build, the longest, starts first and runs beside everything up to its tests, at
# a lower priority: beside the normal build it takes what that leaves idle (its serial steps and
# links), beside the normal suite and the fuzz run the cores that they leave while they wait on
# windows, sockets and timers. Its output is shown once it ends.
phase "configure (sanitizers)" configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE=ON
asan_log=$(mktemp)
asan_started=$SECONDS
nice -n 10 cmake --build build-asan -j "$jobs" >"$asan_log" 2>&1 &
asan_build=$!
finish_asan_build() {
  local status=0
  wait "$asan_build" || status=$?
  cat "$asan_log"
  rm -f "$asan_log"
  phases+=("$(printf '%-44s %5d s' "  (sanitizer build, start to end)" $((SECONDS - asan_started)))")
  return $status
}

# The normal build only runs tests and benchmarks: optimised (so the warnings that need flow
# analysis still fire) with line tables rather than full debug information. The sanitizer build
# sets its own flags (CMakeLists.txt).
phase "configure (normal)" configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
phase "build (normal)" cmake --build build -j "$jobs"

# The Debian package of the normal build's program, checked, unpacked and started (see the
# script). Once, here: it runs beside the sanitizer build and before the normal suite, so its
# window is the only one of the program on the display.
phase "package: build, check, install, start" bash scripts/package-check.sh build
phase "tests (normal build)" run_suite build
phase "fuzz targets: build and run ${VELTRANE_FUZZ_SECONDS:-3} s each" bash scripts/fuzz.sh "${VELTRANE_FUZZ_SECONDS:-3}"
phase "build (sanitizers): the rest of it" finish_asan_build
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1
phase "tests (AddressSanitizer + UndefinedBehaviorSanitizer)" run_suite build-asan
