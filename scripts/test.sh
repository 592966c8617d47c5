#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and end-to-end tests, the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzzer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

export CTEST_OUTPUT_ON_FAILURE=1
jobs=$(nproc)

echo "== tests" >&2
build=$("$root/scripts/build.sh" release)
ctest --test-dir "$build" -j "$jobs" --timeout 300

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
build=$("$root/scripts/build.sh" asan)
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" -j "$jobs" --timeout 600

echo "== fuzzers (smoke run)" >&2
build=$("$root/scripts/build.sh" fuzz)
"$root/scripts/fuzz-smoke.sh" "$build" "${MURMEL_FUZZ_SECONDS:-20}"
