#!/usr/bin/env bash
# Builds sorvi and runs every test: the normal build (unit, real-part and end-to-end tests under Xvfb)
# and the AddressSanitizer + UndefinedBehaviorSanitizer build of the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-test.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

status=0
ctest --preset default -j "$jobs" || status=1
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs" || status=1
exit $status
