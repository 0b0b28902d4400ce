#!/usr/bin/env bash
# Installs the dependencies, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test; then runs the tests of the threaded libraries
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

cmake --preset test >/dev/null
cmake --preset tsan >/dev/null
cmake --build --preset test

# The ThreadSanitizer build compiles (at a lower priority) while the tests run, as they spend much
# of their time waiting on servers and sleeps; its output is shown if it fails.
tsan_log=build/tsan/build.log
nice cmake --build --preset tsan >"$tsan_log" 2>&1 &
tsan_build=$!
tests=0
ctest --preset test || tests=$?
built=0
wait "$tsan_build" || built=$?
if [ "$built" -ne 0 ]; then
  cat "$tsan_log"
  echo "test.sh: the ThreadSanitizer build failed" >&2
fi
[ "$tests" -eq 0 ] && [ "$built" -eq 0 ] || exit 1

ctest --preset tsan
