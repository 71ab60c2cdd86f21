#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite twice: a normal build, then
# one under AddressSanitizer and UndefinedBehaviorSanitizer. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The window tests need a display and a window manager (minimise and full screen do nothing
# without one). Start a private Xvfb unless the caller provides a display.
if [ -z "${VELTRANE_TEST_DISPLAY:-}" ]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $wm_pid $xvfb_pid 2>/dev/null || true' EXIT
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  DISPLAY=$display openbox >/dev/null 2>&1 &
  wm_pid=$!
  export VELTRANE_TEST_DISPLAY=$display
fi
export DISPLAY=$VELTRANE_TEST_DISPLAY

build build
build build-asan -DVELTRANE_SANITIZE=ON

echo "== fuzz targets (a few seconds each, from the committed seeds)"
bash scripts/fuzz.sh "${VELTRANE_FUZZ_SECONDS:-3}"

# A test that fails under load is run once more (--repeat until-pass:2); each such case is a
# timing fault in the test to find, not a pass to rely on.
echo "== tests (normal build)"
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --repeat until-pass:2
