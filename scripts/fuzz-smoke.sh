#!/usr/bin/env bash
# A short run of each libFuzzer target over a scratch copy of its seed corpus, so that the
# repository's corpus never changes. Fails when any target crashes, hangs or runs out of memory;
# the failing input is then kept and its path printed.
# Usage: scripts/fuzz-smoke.sh BUILD_DIR [SECONDS]   (BUILD_DIR configured with -DMURMEL_FUZZ=ON)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/murmel-fuzz.XXXXXX")
failed=0
trap '[[ $failed -eq 0 ]] && rm -rf "$work"' EXIT

# target:corpus name (fuzz/corpus/<name>, optional dictionary fuzz/<name>.dict)
for entry in parse_export_fuzz:parse_export names_fuzz:names request_fuzz:request toast_fuzz:toast mcp_fuzz:mcp http_parse_fuzz:http \
             ai_stream_fuzz:ai_stream extract_answer_fuzz:extract_answer; do
  target=${entry%%:*}
  name=${entry#*:}
  binary=$build/bin/$target
  if [[ ! -x $binary ]]; then
    echo "$target: not built in $build" >&2
    failed=1
    continue
  fi
  mkdir -p "$work/$name" "$work/$name-crashes"
  cp -R "$root/fuzz/corpus/$name/." "$work/$name/"
  options=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$work/$name-crashes/")
  [[ -f $root/fuzz/$name.dict ]] && options+=(-dict="$root/fuzz/$name.dict")

  echo "== $target (${seconds}s)" >&2
  if (cd "$work" && "$binary" "${options[@]}" "$work/$name" >"$work/$target.log" 2>&1); then
    grep -E '^stat::number_of_executed_units|^Done ' "$work/$target.log" >&2 || true
  else
    failed=1
    tail -n 40 "$work/$target.log" >&2
    echo "$target: FAILED; log and failing input kept in $work" >&2
  fi
done

exit "$failed"
