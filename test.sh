#!/usr/bin/env bash
# Installs the dependencies, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test; then runs the tests of the threaded libraries
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

cmake --preset test >/dev/null
cmake --build --preset test
ctest --preset test

cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
