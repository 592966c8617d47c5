#!/usr/bin/env bash
# Proves that scripts/check-layers.sh catches what it is for: builds a small tree of the same
# folders with the real table, plants one fault at a time (an include that climbs, an include
# through a macro, an edit not yet rebuilt, a new folder, a wrong link, ...) and expects the check
# to fail with the one line that names it, then to pass again once the fault is gone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cd "$tree"

mkdir -p scripts docs
cp "$root/scripts/check-layers.sh" scripts/
cp "$root/docs/layers.md" docs/

# Each file starts with its own name: GCC takes two headers of the same contents and time for one
# file under #pragma once, and would skip the second.
file() {  # <path> <lines...>
  mkdir -p "$(dirname "$1")"
  local path=$1
  shift
  local mark="//"
  [[ $path == *.txt ]] && mark="#"
  printf '%s\n' "$mark $path" "$@" >"$path"
}
# shellcheck disable=SC2016 # the ${...} are CMake's
file CMakeLists.txt 'cmake_minimum_required(VERSION 3.25)' 'project(layers CXX)' 'set(CMAKE_CXX_STANDARD 23)' \
  'include_directories(${PROJECT_SOURCE_DIR})' \
  'foreach(folder common archive graph ai service desktop tool tests)' '  add_subdirectory(${folder})' 'endforeach()'
file common/text.h '#pragma once' 'inline int text() { return 1; }'
file common/text.cpp '#include "common/text.h"'
file common/CMakeLists.txt 'add_library(common STATIC text.cpp)'
file archive/feed.h '#pragma once' '#include "common/text.h"'
file archive/feed.cpp '#include "archive/feed.h"'
file archive/CMakeLists.txt 'add_library(archive STATIC feed.cpp)' 'target_link_libraries(archive PUBLIC common)'
file graph/store.h '#pragma once' '#include "archive/feed.h"'
file graph/store.cpp '#include "graph/store.h"'
file graph/store_test.cpp '#include "graph/store.h"' '#include "tests/testing.h"' 'int main() { return 0; }'
file graph/CMakeLists.txt 'add_library(graph STATIC store.cpp)' 'target_link_libraries(graph PUBLIC archive)' \
  'add_executable(graph_tests store_test.cpp)' 'target_link_libraries(graph_tests PRIVATE graph murmel_testing)'
file ai/chat.h '#pragma once' '#include "graph/store.h"'
file ai/chat.cpp '#include "ai/chat.h"'
file ai/CMakeLists.txt 'add_library(ai STATIC chat.cpp)' 'target_link_libraries(ai PUBLIC graph)'
file service/app_state.h '#pragma once' '#include "common/text.h"'
file service/router.h '#pragma once' '#include "ai/chat.h"'
file service/router.cpp '#include "service/router.h"' '#include "service/app_state.h"'
file service/CMakeLists.txt 'add_library(service STATIC router.cpp)' 'target_link_libraries(service PUBLIC ai)'
file desktop/notification_capture.h '#pragma once' '#include "service/app_state.h"'
file desktop/window.h '#pragma once' '#include "service/router.h"'
file desktop/notification_capture.cpp '#include "desktop/notification_capture.h"' '#include "desktop/window.h"'
file desktop/CMakeLists.txt 'add_library(desktop STATIC notification_capture.cpp)' \
  'target_link_libraries(desktop PUBLIC service)'
file tool/status.cpp '#include "desktop/notification_capture.h"' '#include "graph/store.h"'
file tool/CMakeLists.txt 'add_library(tool STATIC status.cpp)' 'target_link_libraries(tool PUBLIC desktop)'
file tests/testing.h '#pragma once' '#include "archive/feed.h"'
file tests/testing.cpp '#include "tests/testing.h"'
file tests/CMakeLists.txt 'add_library(murmel_testing STATIC testing.cpp)' \
  'target_link_libraries(murmel_testing PUBLIC archive)'
# Built only in builds of their own: the check must read them itself.
file bench/export_writer.h '#pragma once' '#include "archive/feed.h"'
file bench/gen_export.cpp '#include "bench/export_writer.h"' '#include "service/router.h"'
file fuzz/input.h '#pragma once'
file fuzz/names_fuzz.cpp '#include "fuzz/input.h"' '#include "tool/../desktop/notification_capture.h"'

failures=0
check() {  # <expected exit status> <expected line>
  local output status=0
  output=$(scripts/check-layers.sh build 2>&1) || status=$?
  if [[ $status != "$1" ]] || ! grep -qxF -- "$2" <<<"$output"; then
    printf 'layers self-test (%s): expected exit %s and the line\n  %s\ngot exit %s:\n%s\n' \
      "$name" "$1" "$2" "$status" "$output" >&2
    failures=$((failures + 1))
  fi
}
build() { ninja -C build >/dev/null; }
passes() { check 0 "layers: every folder reads and links only what docs/layers.md allows"; }

name="never built"
cmake -S . -B build -G Ninja >/dev/null
check 2 "layers: $tree/build has no dependency record (never built); build it first (scripts/build.sh release)"
name="the clean tree"
build
passes

# Each case: a name, the file it appends to (created when missing), the lines appended, whether the
# build runs before the check (an edit the build has not seen yet must be caught too), the line expected.
cases=(
  "an include that climbs with .." graph/store.cpp '#include "../ai/chat.h"' build
  "graph/store.cpp reads ai/chat.h: graph/ may not use ai/"
  "an include in angle brackets" archive/feed.cpp '#include <service/router.h>' build
  "archive/feed.cpp reads service/router.h: archive/ may not use service/"
  "an include through a macro" graph/store.cpp $'#define CHAT "ai/chat.h"\n#include CHAT' build
  "graph/store.cpp reads ai/chat.h: graph/ may not use ai/"
  "an edit not yet rebuilt" graph/store.cpp '#include "ai/chat.h"' no-build
  "graph/store.cpp reads ai/chat.h: graph/ may not use ai/"
  "a header nothing includes" graph/orphan.h '#include "ai/chat.h"' build
  "graph/orphan.h reads ai/chat.h: graph/ may not use ai/"
  "a new top-level folder" extra/extra.cpp '#include "common/text.h"' build
  "extra/: a folder of C++ sources that docs/layers.md does not list; add it with the folders it may use"
  "a module using test support" graph/store.cpp '#include "tests/testing.h"' build
  "graph/store.cpp reads tests/testing.h: graph/ may not use tests/"
  "a unit test beyond its module" graph/store_test.cpp '#include "service/router.h"' build
  "graph/store_test.cpp reads service/router.h: graph/ may not use service/"
  "more of desktop/ than the named header" tool/status.cpp '#include "desktop/window.h"' build
  "tool/status.cpp reads desktop/window.h: tool/ may not use desktop/"
  "a benchmark using test support" bench/gen_export.cpp '#include "tests/testing.h"' build
  "bench/gen_export.cpp reads tests/testing.h: bench/ may not use tests/"
  "a fuzzer using a benchmark" fuzz/names_fuzz.cpp '#include "../bench/export_writer.h"' build
  "fuzz/names_fuzz.cpp reads bench/export_writer.h: fuzz/ may not use bench/"
  "test support using a benchmark" tests/testing.cpp '#include "bench/export_writer.h"' build
  "tests/testing.cpp reads bench/export_writer.h: tests/ may not use bench/"
  "a module using a fuzzer" archive/feed.cpp '#include "fuzz/input.h"' build
  "archive/feed.cpp reads fuzz/input.h: archive/ may not use fuzz/"
  "a library linking upwards" graph/CMakeLists.txt 'target_link_libraries(graph PUBLIC ai)' build
  "graph/CMakeLists.txt: graph links ai: graph/ may not use ai/"
  "a POSIX header outside platform/posix" archive/feed.cpp '#include <sys/stat.h>' build
  "archive/feed.cpp includes <sys/stat.h>: POSIX headers belong in platform/posix/"
  "a Windows header outside platform/win32" graph/store.cpp $'#ifdef _WIN32\n  #include <Windows.h>\n#endif' build
  "graph/store.cpp includes <Windows.h>: Windows headers belong in platform/win32/"
)
for ((i = 0; i < ${#cases[@]}; i += 5)); do
  name=${cases[i]} path=${cases[i + 1]}
  existed=0
  if [[ -f $path ]]; then existed=1; cp "$path" "$tree/saved"; fi
  mkdir -p "$(dirname "$path")"
  # Later than the last build by more than the clock's step, so that ninja sees the change.
  sleep 0.05
  printf '%s\n' "${cases[i + 2]}" >>"$path"
  [[ ${cases[i + 3]} == build ]] && build
  check 1 "${cases[i + 4]}"
  sleep 0.05
  if [[ $existed == 1 ]]; then cp "$tree/saved" "$path"; else rm "$path"; fi
  rmdir "$(dirname "$path")" 2>/dev/null || true
  # Checked before the build catches up: a record that still holds the fault must not be believed.
  # build.ninja, though, only changes with the build.
  name="$name, undone"
  [[ $path == */CMakeLists.txt ]] && build
  passes
  build
done

if [[ $failures != 0 ]]; then
  echo "layers self-test: $failures failure(s)" >&2
  exit 1
fi
echo "layers self-test: every planted fault was caught" >&2
