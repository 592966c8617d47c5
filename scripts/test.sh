#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, checks the layering, and runs every test:
# the unit and end-to-end tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of each fuzzer, and the Windows build's tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" test

echo "== formatting" >&2
sources=()
for dir in common platform archive graph ai service desktop tool agents app bench fuzz tests; do
  if [[ -d $root/$dir ]]; then sources+=("$root/$dir"); fi
done
find "${sources[@]}" -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run -Werror

export CTEST_OUTPUT_ON_FAILURE=1
jobs=$(nproc)

echo "== build" >&2
build=$("$root/scripts/build.sh" release)
# The layering is judged by what that build's compiler read, so it runs right after it.
echo "== layers" >&2
"$root/scripts/check-layers-selftest.sh"
"$root/scripts/check-layers.sh" "$build"

echo "== tests" >&2
ctest --test-dir "$build" -j "$jobs" --timeout 300

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
build=$("$root/scripts/build.sh" asan)
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" -j "$jobs" --timeout 600

echo "== fuzzers (smoke run)" >&2
build=$("$root/scripts/build.sh" fuzz)
"$root/scripts/fuzz-smoke.sh" "$build" "${MURMEL_FUZZ_SECONDS:-20}"

echo "== Windows build, tests under Wine" >&2
build=$("$root/scripts/build.sh" windows)
ctest --test-dir "$build" -j "$jobs" --timeout 300
