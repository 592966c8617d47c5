#!/usr/bin/env bash
# End-to-end archive figures with the real murmel-app.
#
#   1. a 1,000,000-message PC export goes through `inbox-sync` into a fresh data folder:
#      wall time, inserted messages per second, peak RSS against the file size;
#   2. the newer export of the same room (the same messages plus 10,000) goes through `inbox-sync`
#      again: messages of the file per second (almost all of them already stored);
#   3. `murmel-app db-stats` as a whole process, then archive_bench against the data folder.
#
# Usage: bench/run_archive.sh
# Environment:
#   MURMEL_BUILD          build folder holding bin/ (default: build-bench beside this folder)
#   MURMEL_BENCH_DIR      scratch folder (default /tmp/murmel-bench); this run uses run-archive/
#   MURMEL_BENCH_MESSAGES messages of the first export (default 1000000)
#   MURMEL_BENCH_EXTRA    messages the newer export adds (default 10000)
#   MURMEL_BENCH_KEEP=1   keep the exports and the data folder afterwards (default: deleted)
#
# Needs /usr/bin/time (Debian package `time`).

set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${MURMEL_BUILD:-$here/../build-bench}
work=${MURMEL_BENCH_DIR:-/tmp/murmel-bench}/run-archive
messages=${MURMEL_BENCH_MESSAGES:-1000000}
extra=${MURMEL_BENCH_EXTRA:-10000}
keep=${MURMEL_BENCH_KEEP:-0}

app=$build/bin/murmel-app
gen=$build/bin/gen_export
archive_bench=$build/bin/archive_bench
gnu_time=/usr/bin/time

for tool in "$app" "$gen" "$archive_bench"; do
  if [[ ! -x $tool ]]; then
    echo "missing $tool: build with -DMURMEL_BENCH=ON first" >&2
    exit 2
  fi
done
if [[ ! -x $gnu_time ]]; then
  echo "missing $gnu_time: install the Debian package 'time'" >&2
  exit 2
fi

rm -rf "$work"
mkdir -p "$work"
data=$work/data
old_export=$work/export-old.txt
new_export=$work/export-new.txt
if [[ $keep != 1 ]]; then
  trap 'rm -rf "$work"' EXIT
fi

# Wall seconds from GNU time's "h:mm:ss" or "m:ss.ss".
wall_seconds() {
  sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }'
}
time_field() {  # file, label as GNU time prints it
  sed -n "s/^[[:space:]]*$2: //p" "$1"
}
json_number() {  # file, key: the first occurrence
  grep -o "\"$2\": *[0-9]*" "$1" | head -n 1 | grep -o '[0-9]*$'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", a / b }'; }
verdict() {  # value, floor, "ge", "le" or "lt"
  awk -v v="$1" -v f="$2" -v op="$3" \
    'BEGIN { ok = (op == "ge") ? (v >= f) : (op == "lt") ? (v < f) : (v <= f); print ok ? "met" : "MISSED" }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== generating exports ($messages messages, then +$extra)"
"$gen" --layout pc --messages "$messages" "$old_export"
"$gen" --layout pc --messages "$messages" --extra "$extra" "$new_export"
old_bytes=$(stat -c %s "$old_export")
new_bytes=$(stat -c %s "$new_export")

mkdir -p "$data/inbox"

# Copies the export into the inbox under `name`, runs one inbox pass and checks the ingest.
sync_one() {  # label, export, name in the inbox
  local label=$1 export=$2 name=$3
  cp "$export" "$data/inbox/$name"
  # A pass takes a file only once it has been left alone for two seconds; the one-shot command
  # would wait for that itself, which is not the ingest's time.
  sleep 2.2
  "$gnu_time" -v -o "$work/$label.time" "$app" --data-dir "$data" inbox-sync >"$work/$label.json"
  if ! grep -q '"ok": true' "$work/$label.json" || grep -q '"ok": false' "$work/$label.json"; then
    echo "inbox-sync failed:" >&2
    cat "$work/$label.json" >&2
    exit 1
  fi
}

echo "== inbox-sync of the first export ($old_bytes bytes)"
sync_one first "$old_export" chat-old.txt
first_wall=$(wall_seconds "$work/first.time")
first_rss_kb=$(time_field "$work/first.time" "Maximum resident set size (kbytes)")
first_inserted=$(json_number "$work/first.json" inserted_messages)
first_user=$(time_field "$work/first.time" "User time (seconds)")
first_sys=$(time_field "$work/first.time" "System time (seconds)")

echo "== inbox-sync of the newer export ($new_bytes bytes)"
sync_one second "$new_export" chat-new.txt
second_wall=$(wall_seconds "$work/second.time")
second_rss_kb=$(time_field "$work/second.time" "Maximum resident set size (kbytes)")
second_inserted=$(json_number "$work/second.json" inserted_messages)
second_parsed=$(json_number "$work/second.json" parsed_messages)
second_user=$(time_field "$work/second.time" "User time (seconds)")
second_sys=$(time_field "$work/second.time" "System time (seconds)")

echo "== db-stats (whole process, 5 runs)"
stats_ms=()
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  "$app" --data-dir "$data" db-stats >"$work/db-stats.json"
  end=$(date +%s%N)
  stats_ms+=("$(((end - start) / 1000000))")
done
stats_median=$(printf '%s\n' "${stats_ms[@]}" | sort -n | sed -n 3p)
db_messages=$(json_number "$work/db-stats.json" messages)

echo "== archive_bench"
MURMEL_BENCH_DATA=$data "$archive_bench" | tee "$work/archive_bench.txt"
bench_ms() {  # benchmark name: its real time in ms
  awk -v name="$1" '$1 == name "/real_time" { print $2 }' "$work/archive_bench.txt"
}
stats_bench=$(bench_ms BM_ArchiveStats)
rooms_bench=$(bench_ms BM_ListRooms)

first_rate=$(ratio "$first_inserted" "$first_wall")
rss_ratio=$(awk -v r="$first_rss_kb" -v b="$old_bytes" 'BEGIN { printf "%.2f", r * 1024 / b }')
second_rate=$(ratio "$second_parsed" "$second_wall")
second_rss_ratio=$(awk -v r="$second_rss_kb" -v b="$new_bytes" 'BEGIN { printf "%.2f", r * 1024 / b }')
database_mb=$(awk -v b="$(stat -c %s "$data/murmel.db")" 'BEGIN { printf "%.0f", b / 1e6 }')

cat <<EOF

== summary ($(date -u +%Y-%m-%d), $(nproc) cores, load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end)
first sync     $first_inserted messages inserted in ${first_wall} s (user $first_user s, sys $first_sys s)
               $first_rate msg/s                       floor >= 100000 msg/s: $(verdict "$first_rate" 100000 ge)
               peak RSS $((first_rss_kb / 1024)) MiB = ${rss_ratio}x the ${old_bytes}-byte file   floor <= 3x: $(verdict "$rss_ratio" 3 le)
newer sync     $second_parsed messages in the file, $second_inserted inserted, ${second_wall} s (user $second_user s, sys $second_sys s)
               $second_rate msg/s over the whole file   floor >= 250000 msg/s: $(verdict "$second_rate" 250000 ge)
               peak RSS $((second_rss_kb / 1024)) MiB = ${second_rss_ratio}x the file
db-stats       median ${stats_median} ms per process (runs: ${stats_ms[*]} ms), $db_messages messages, database $database_mb MB
archive_bench  archive_stats $stats_bench ms, list_rooms $rooms_bench ms   floor < 50 ms each: $(verdict "$stats_bench" 50 lt) / $(verdict "$rooms_bench" 50 lt)
EOF
