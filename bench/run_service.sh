#!/usr/bin/env bash
# Load test of the read API with wrk (64 connections) against a 1,000,000-message archive served by
# the real murmel-app, plus single-request latencies of the feed and of search.
# Usage: bench/run_service.sh [BUILD_DIR]   (a Release build with -DMURMEL_BENCH=ON)
# Scratch files go to $MURMEL_BENCH_DIR (default /tmp/murmel-bench/run-service) and are deleted at
# the end unless MURMEL_BENCH_KEEP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
app=$build/bin/murmel-app
gen=$build/bin/gen_export
work=${MURMEL_BENCH_DIR:-/tmp/murmel-bench/run-service}
port=${MURMEL_BENCH_PORT:-18877}
duration=${MURMEL_BENCH_SECONDS:-10}
base=http://127.0.0.1:$port
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 2; }
[[ -x $app && -x $gen ]] || { echo "build $build first (-DMURMEL_BENCH=ON)" >&2; exit 2; }

mkdir -p "$work"
data=$work/data
if [[ ! -f $data/murmel.db ]]; then
  echo "building the 1,000,000-message archive in $data" >&2
  mkdir -p "$data/inbox"
  "$gen" --layout pc --messages 1000000 "$data/inbox/big.txt" 2>/dev/null
  "$app" --data-dir "$data" inbox-sync >/dev/null
fi

"$app" --port "$port" --data-dir "$data" serve >"$work/serve.out" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  [[ ${MURMEL_BENCH_KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
wait_healthy "$base"

echo "waiting for the service's background work to settle" >&2
settle "$server"

slug=$(curl -s "$base/api/v1/rooms" | python3 -c 'import json,sys; print(json.load(sys.stdin)["rooms"][0]["slug"])')
enc_slug=$(url_encode "$slug")
max_id=$(curl -s "$base/api/v1/rooms/$enc_slug/messages?limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["messages"][0]["id"])')
feed_since=$((max_id - 5000))

load() {  # name, path, floor in req/s, ceiling of p99 in ms (empty: none)
  local out host_load rps p50 p99 verdict
  # The host is shared: the load average at the start says how much of it the run had.
  host_load=$(cut -d' ' -f1 /proc/loadavg)
  out=$(wrk -t2 -c64 -d"${duration}s" --latency "$base$2")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  verdict=$(awk -v rps="$rps" -v p99="$p99" -v floor="$3" -v ceiling="${4:-}" 'BEGIN {
    ms = p99 + 0
    if (p99 ~ /us$/) ms /= 1000; else if (p99 ~ /[0-9]s$/) ms *= 1000; else if (p99 ~ /m$/) ms *= 60000
    print (rps + 0 >= floor && (ceiling == "" || ms < ceiling + 0)) ? "met" : "MISSED" }')
  printf '%-44s %10s req/s   p50 %8s   p99 %8s   %-6s (load %s)\n' "$1" "$rps" "$p50" "$p99" \
    "$verdict" "$host_load"
  grep -E 'Non-2xx|Socket errors' <<<"$out" || true
}

latency() {  # name, path: median and worst of 20 sequential requests
  python3 "$root/bench/latency.py" "$1" "$base$2"
}

echo "== wrk, 64 connections, ${duration}s each (floors: health >= 20000 req/s; page >= 5000 req/s, p99 < 20 ms)"
load "GET /api/v1/health" "/api/v1/health" 20000
load "GET /api/v1/rooms/{slug}/messages?limit=50" "/api/v1/rooms/$enc_slug/messages?limit=50" 5000 20
echo "== single requests"
latency "GET /api/v1/new (cursor, 100 items, peek)" "/api/v1/new?since=m$feed_since.n0&limit=100&peek=1"
latency "GET /api/v1/search?q=회의 (common word)" "/api/v1/search?q=%ED%9A%8C%EC%9D%98"
latency "GET /api/v1/search?q=쥬라기 (never occurs)" "/api/v1/search?q=%EC%A5%AC%EB%9D%BC%EA%B8%B0"
