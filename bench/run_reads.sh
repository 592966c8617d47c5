#!/usr/bin/env bash
# Read latencies of the real `murmel-app serve` on a 40-room, 1,000,000-message archive written by
# gen_corpus: search for each kind of query, the schedule and the graph view. Each distinct request
# is timed once on its own (the first time the service sees it) and then repeated.
#
# Usage: bench/run_reads.sh [BUILD_DIR]   (a Release build with -DMURMEL_BENCH=ON)
# Environment:
#   MURMEL_BENCH_DIR     scratch folder (default /tmp/murmel-bench/run-reads); the data folder in
#                        its data/ is built on first use (the inbox-sync figure is kept beside it in
#                        sync.txt) and reused by later runs
#   MURMEL_BENCH_KEEP=1  keep the folder afterwards (default: deleted at the end)
#   MURMEL_BENCH_PORT    port of the service (default 18879)
#   MURMEL_BENCH_REPEAT  repeated requests per figure (default 20)
# Needs curl and python3. Delete the data folder after a schema change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
app=$build/bin/murmel-app
gen=$build/bin/gen_corpus
work=${MURMEL_BENCH_DIR:-/tmp/murmel-bench/run-reads}
port=${MURMEL_BENCH_PORT:-18879}
repeat=${MURMEL_BENCH_REPEAT:-20}
base=http://127.0.0.1:$port
data=$work/data
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

[[ -x $app && -x $gen ]] || { echo "build $build first (-DMURMEL_BENCH=ON)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 2; }

server=
cleanup() {
  [[ -n $server ]] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  [[ ${MURMEL_BENCH_KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"
if [[ ! -f $data/murmel.db || ! -f $work/sync.txt ]]; then
  echo "== building the data folder in $data" >&2
  rm -rf "$data" "$work/sync.txt"
  mkdir -p "$data/inbox"
  "$gen" "$data/inbox" 2>"$work/corpus.txt"
  corpus_bytes=$(cat "$data"/inbox/*.txt | wc -c)
  sleep 2.2  # the pass takes files left alone for two seconds; not part of the ingest's time
  sync_load=$(load_average)
  start=$(date +%s%N)
  "$app" --data-dir "$data" inbox-sync >"$work/sync.json"
  end=$(date +%s%N)
  python3 - "$work/sync.json" "$(((end - start) / 1000000))" "$corpus_bytes" "$sync_load" \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" >"$work/sync.txt" <<'PY'
import json, sys
doc, ms, size, load, when = json.load(open(sys.argv[1])), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def inserted(node):
    if isinstance(node, dict):
        return sum(v if k == "inserted_messages" and isinstance(v, int) else inserted(v) for k, v in node.items())
    if isinstance(node, list):
        return sum(inserted(v) for v in node)
    return 0
n = inserted(doc)
print(f"inbox-sync ({when}): {n} messages from {size / 1e6:.1f} MB in {ms / 1000:.2f} s "
      f"= {n / (ms / 1000):,.0f} msg/s (load average {load} at the start)")
PY
fi
grep '^gen_corpus:' "$work/corpus.txt"
cat "$work/sync.txt"
echo "database $(du -m "$data/murmel.db" | cut -f1) MB, data folder $(du -sm "$data" | cut -f1) MB"

query() {  # class: the word gen_corpus chose for it
  awk -F'\t' -v c="$1" '$1 == "query" && $2 == c { print $3 }' "$work/corpus.txt"
}
holds() {  # class: messages holding the word
  awk -F'\t' -v c="$1" '$1 == "query" && $2 == c { print $4 }' "$work/corpus.txt"
}

"$app" --port "$port" --data-dir "$data" serve >"$work/serve.out" 2>&1 &
server=$!
wait_healthy "$base"
echo "waiting for the service's background work to settle" >&2
settle_start=$(date +%s)
settle "$server"
echo "settled after $(($(date +%s) - settle_start)) s"

# The largest room; the archive titles a room by its export's first line.
read -r slug title < <(curl -s "$base/api/v1/rooms" | python3 -c '
import json, sys
room = max(json.load(sys.stdin)["rooms"], key=lambda r: r["message_count"])
print(room["slug"], room["title"])
print("largest room: %s (%d messages), slug %s" % (room["title"], room["message_count"], room["slug"]), file=sys.stderr)')

latency() {  # name, path, floor in ms
  python3 "$root/bench/latency.py" "$1" "$base$2" --count "$repeat" --floor "$3" --first
}
search() {  # name, query, extra parameters (already encoded)
  latency "$1" "/api/v1/search?q=$(url_encode "$2")${3:-}" 20
}

common=$(query common)
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(load_average), $(nproc) cores; $repeat requests each after the first"
echo "== search (floor: median <= 20 ms, the first request too)"
search "common: $common ($(holds common) msgs)" "$common"
search "middling: $(query middling) ($(holds middling) msgs)" "$(query middling)"
search "rare: $(query rare) ($(holds rare) msgs)" "$(query rare)"
search "rare ASCII: $(query rare_ascii) ($(holds rare_ascii) msgs)" "$(query rare_ascii)"
search "absent: $(query absent)" "$(query absent)"
search "one syllable: $(query syllable) ($(holds syllable) msgs)" "$(query syllable)"
search "other case: $(query other_case) ($(holds other_case) msgs)" "$(query other_case)"
search "percent: $(query percent) ($(holds percent) msgs)" "$(query percent)"
search "sender: $(query sender) ($(holds sender) msgs)" "$(query sender)"
search "common, room=<slug> of the largest room" "$common" "&room=$(url_encode "$slug")"
search "common, room=<title> of the largest room" "$common" "&room=$(url_encode "$title")"
search "common, limit=500" "$common" "&limit=500"
echo "== schedule and graph"
latency "GET /api/v1/schedule (all rooms)" "/api/v1/schedule" 50
latency "GET /api/v1/graph?limit=400" "/api/v1/graph?limit=400" 100
curl -s "$base/api/v1/graph?limit=1" | python3 -c '
import json, sys
c = json.load(sys.stdin)["counts"]
print("graph: %d entities, %d relations, %d evidence rows" % (c["entities"], c["relations"], c["evidence"]))'
echo "== load average $(load_average) at the end"
