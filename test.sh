#!/usr/bin/env bash
# Installs the dependencies, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test; the tests of the threaded libraries also run
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

cmake --preset test >/dev/null
cmake --preset tsan >/dev/null
cmake --build --preset test

# The ThreadSanitizer build compiles (at a lower priority) while the tests run, as they spend much
# of their time waiting on servers and sleeps, and its tests start as soon as it is built, beside
# the rest. Their output is shown once the AddressSanitizer tests have ended.
tsan_log=build/tsan/build.log
tsan_tests_log=build/tsan/tests.log
(
  nice cmake --build --preset tsan >"$tsan_log" 2>&1 || exit 3
  ctest --preset tsan >"$tsan_tests_log" 2>&1
) &
tsan=$!
tests=0
ctest --preset test || tests=$?
threaded=0
wait "$tsan" || threaded=$?
if [ "$threaded" -eq 3 ]; then
  cat "$tsan_log"
  echo "test.sh: the ThreadSanitizer build failed" >&2
else
  echo "--- ThreadSanitizer: the tests of the threaded libraries"
  cat "$tsan_tests_log"
fi
[ "$tests" -eq 0 ] && [ "$threaded" -eq 0 ]
