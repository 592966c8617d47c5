#!/usr/bin/env bash
# Configures and builds one flavour of Murmel. Usage: scripts/build.sh [programs|release|asan|fuzz|windows]
#   programs  murmel-app and murmel only, without the tests (what running needs)
#   release   everything, tests included, in the same folder
#   windows   the 64-bit Windows build with its tests, cross-compiled with mingw-w64 into
#             build-windows/ (the third-party libraries first, once: scripts/windows-deps.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
jobs=${MURMEL_JOBS:-$(nproc)}

targets=()
case "$flavour" in
  programs)
    dir=$root/build
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMEL_WERROR=ON -DMURMEL_TESTS=OFF)
    targets=(murmel-app murmel) ;;
  release)
    dir=$root/build
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMEL_WERROR=ON -DMURMEL_TESTS=ON) ;;
  asan)
    dir=$root/build-asan
    args=(-DCMAKE_BUILD_TYPE=Debug -DMURMEL_WERROR=ON -DMURMEL_SANITIZE=ON) ;;
  fuzz)
    dir=$root/build-fuzz
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMEL_FUZZ=ON -DMURMEL_TESTS=OFF
          -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  windows)
    "$root/scripts/windows-deps.sh" >&2
    dir=$root/build-windows
    # No debug information: it would make every static test program several times larger.
    # -O2 as on Linux: GCC 12 at -O3 warns falsely (-Wrestrict) inside std::string.
    args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
          -DMURMEL_WERROR=ON -DMURMEL_TESTS=ON) ;;
  *)
    echo "usage: $0 [programs|release|asan|fuzz|windows]" >&2
    exit 2 ;;
esac

cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null
ninja -C "$dir" -j "$jobs" "${targets[@]}" >&2
echo "$dir"
