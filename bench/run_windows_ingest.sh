#!/usr/bin/env bash
# The first ingest of a 1,000,000-message export by the Windows build under Wine, against the
# Linux build on the same machine in the same run: the same export, each into a fresh data folder,
# one after the other.
#
# Usage: bench/run_windows_ingest.sh
# Environment:
#   MURMEL_BUILD          Linux build folder holding bin/murmel-app and bin/gen_export
#                         (default: build-bench beside this folder)
#   MURMEL_WINDOWS_BUILD  Windows build folder holding the app's .exe (default: build-windows)
#   MURMEL_BENCH_DIR      scratch folder (default /tmp/murmel-bench); this run uses run-windows/
#   MURMEL_BENCH_MESSAGES messages of the export (default 1000000)
#   MURMEL_BENCH_RUNS     runs of each build, alternating (default 2)
#
# Needs /usr/bin/time (Debian package `time`) and Wine (scripts/setup-windows.sh).

set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${MURMEL_BUILD:-$root/build-bench}
windows_build=${MURMEL_WINDOWS_BUILD:-$root/build-windows}
work=${MURMEL_BENCH_DIR:-/tmp/murmel-bench}/run-windows
messages=${MURMEL_BENCH_MESSAGES:-1000000}
runs=${MURMEL_BENCH_RUNS:-2}
gnu_time=/usr/bin/time

app=$build/bin/murmel-app
gen=$build/bin/gen_export
# The app's file name differs between the build folder and the package; any of them will do.
windows_app=
for name in Murmel.exe Murmel-app.exe murmel-app.exe; do
  if [[ -f $windows_build/bin/$name ]]; then
    windows_app=$windows_build/bin/$name
    break
  fi
done
for tool in "$app" "$gen"; do
  [[ -x $tool ]] || { echo "missing $tool: build with -DMURMEL_BENCH=ON first" >&2; exit 2; }
done
[[ -n $windows_app ]] || { echo "no app in $windows_build/bin: scripts/build.sh windows first" >&2; exit 2; }
[[ -x $gnu_time ]] || { echo "missing $gnu_time: install the Debian package 'time'" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

wall_seconds() {
  sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }'
}

echo "== generating the export ($messages messages)"
"$gen" --layout pc --messages "$messages" "$work/export.txt"
bytes=$(stat -c %s "$work/export.txt")

# One first ingest into a fresh data folder; prints the wall seconds.
ingest() {  # label, program...
  local label=$1
  shift
  local data=$work/$label/data
  rm -rf "$work/$label"
  mkdir -p "$data/inbox"
  cp "$work/export.txt" "$data/inbox/chat.txt"
  # A pass takes a file only once it has been left alone for two seconds.
  sleep 2.2
  "$gnu_time" -v -o "$work/$label.time" "$@" --data-dir "$data" inbox-sync >"$work/$label.json"
  if ! grep -q '"inserted_messages": *'"$messages" "$work/$label.json"; then
    echo "$label: the ingest did not store $messages messages:" >&2
    cat "$work/$label.json" >&2
    exit 1
  fi
  wall_seconds "$work/$label.time"
}

# Wine's own start with a command that ends at once (statistics of an empty data folder),
# measured apart so it can be told from the ingest.
mkdir -p "$work/empty"
"$root/scripts/wine.sh" "$windows_app" --data-dir "$work/empty" db-stats >/dev/null 2>&1 || true
start=$(date +%s%N)
"$root/scripts/wine.sh" "$windows_app" --data-dir "$work/empty" db-stats >/dev/null 2>&1 || true
wine_start_ms=$((($(date +%s%N) - start) / 1000000))

linux=() windows=()
for ((i = 1; i <= runs; i++)); do
  echo "== run $i: Linux"
  linux+=("$(ingest linux "$app")")
  echo "== run $i: Windows under Wine"
  windows+=("$(ingest windows "$root/scripts/wine.sh" "$windows_app")")
done

best() { printf '%s\n' "$@" | sort -n | head -n 1; }
linux_best=$(best "${linux[@]}")
windows_best=$(best "${windows[@]}")
ratio=$(awk -v w="$windows_best" -v l="$linux_best" 'BEGIN { printf "%.2f", w / l }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.5) ? "met" : "MISSED" }')
echo
echo "export: $messages messages, $bytes bytes; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Linux   murmel-app inbox-sync: ${linux[*]} s (best $linux_best s)"
echo "Windows $(basename "$windows_app") inbox-sync under Wine: ${windows[*]} s (best $windows_best s; Wine's own start about $wine_start_ms ms)"
echo "Windows / Linux: $ratio (≤ 1.5: $verdict)"
