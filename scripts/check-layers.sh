#!/usr/bin/env bash
# Fails when a module includes a module above it: dependencies point one way,
#   common <- platform <- archive <- graph <- ai <- service <- desktop <- app,
# and tool and agents use archive, graph and platform; the service's app endpoints (and so the
# modules above it) use agents too. Unit tests (*_test.cpp) may also use the
# shared test support in tests/. One exception: the tool's status reports the notification feed,
# whose reader lives with the capture in desktop/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

declare -A below=(
  [common]=""
  [platform]="common"
  [archive]="platform common"
  [graph]="archive platform common"
  [ai]="graph archive platform common"
  [service]="agents ai graph archive platform common"
  [desktop]="service agents ai graph archive platform common"
  [app]="desktop service agents ai graph archive platform common"
  [agents]="graph archive platform common"
  [tool]="agents graph archive platform common"
)

# The modules a file includes, one per line.
included_modules() {
  local module=$1 file=$2
  if [[ $module == tool ]]; then
    grep -v '^#include "desktop/notification_capture.h"' "$file" || true
  else
    cat "$file"
  fi | sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)/.*|\1|p' | sort -u
}

status=0
for module in "${!below[@]}"; do
  [[ -d $module ]] || continue
  allowed=" $module ${below[$module]} "
  while IFS= read -r -d '' file; do
    test_file=0
    [[ $file == *_test.cpp ]] && test_file=1
    while IFS= read -r used; do
      [[ $allowed == *" $used "* ]] && continue
      [[ $test_file == 1 && $used == tests ]] && continue
      echo "$file includes $used/, which $module/ may not use" >&2
      status=1
    done < <(included_modules "$module" "$file")
  done < <(find "$module" \( -name '*.h' -o -name '*.cpp' \) -print0)
done
[[ $status == 0 ]] && echo "layers: every module includes only those below it" >&2
exit $status
