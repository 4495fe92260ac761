#!/usr/bin/env bash
# Installs everything, builds the bridge twice (release, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test against
# both builds, then the browser suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTARNWICK_TESTS=ON -DTARNWICK_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir"
}
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON

status=0
echo "== tests: release build"
ctest --test-dir build --output-on-failure --no-tests=error || status=1
echo "== tests: sanitizer build"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error || status=1
if [ -x tests/browser/run.sh ]; then
  echo "== tests: browser"
  TARNWICK_BRIDGE_BIN="$PWD/build/tarnwick-bridge" tests/browser/run.sh || status=1
fi
if [ $status -eq 0 ]; then echo "all test suites passed"; else echo "some test suites FAILED"; fi
exit $status
