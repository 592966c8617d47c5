#!/usr/bin/env bash
# The rule-based graph on a 1,000,000-message archive: the first full run, a run with nothing new,
# a run after a newer export brought 1,000 more messages, and the graph endpoints of the real
# murmel-app serve (20 sequential requests each).
# Usage: bench/run_graph.sh [BUILD_DIR]   (a Release build with -DMURMEL_BENCH=ON)
# Scratch files go to $MURMEL_BENCH_DIR (default /tmp/murmel-bench/run-graph); the base archive is
# kept there between runs when MURMEL_BENCH_KEEP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
app=$build/bin/murmel-app
gen=$build/bin/gen_export
bench=$build/bin/graph_bench
work=${MURMEL_BENCH_DIR:-/tmp/murmel-bench/run-graph}
port=${MURMEL_BENCH_PORT:-18878}
base=http://127.0.0.1:$port
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

[[ -x $app && -x $gen && -x $bench ]] || { echo "build $build first (-DMURMEL_BENCH=ON)" >&2; exit 2; }
mkdir -p "$work"
if [[ ! -f $work/base/murmel.db ]]; then
  echo "building the 1,000,000-message archive in $work/base" >&2
  mkdir -p "$work/base/inbox"
  "$gen" --layout pc --messages 1000000 "$work/base/inbox/big.txt" 2>/dev/null
  "$app" --data-dir "$work/base" inbox-sync >/dev/null
fi
[[ -f $work/newer.txt ]] || "$gen" --layout pc --messages 1000000 --extra 1000 "$work/newer.txt" 2>/dev/null

data=$work/run
server=
cleanup() {
  [[ -n $server ]] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$data"
  [[ ${MURMEL_BENCH_KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$data"
cp -r "$work/base" "$data"

echo "== rule runs (floor: the run after 1,000 new messages < 1 s)"
printf '%-44s %s\n' "first full run" "$("$bench" "$data")"
printf '%-44s %s\n' "second run, nothing new" "$("$bench" "$data")"
cp "$work/newer.txt" "$data/inbox/newer.txt"
"$app" --data-dir "$data" inbox-sync >/dev/null
printf '%-44s %s\n' "run after 1,000 new messages" "$("$bench" "$data")"

"$app" --port "$port" --data-dir "$data" serve >"$work/serve.out" &
server=$!
wait_healthy "$base"

latency() {  # name, path: median and worst of 20 sequential requests
  python3 "$root/bench/latency.py" "$1" "$base$2"
}

curl -s "$base/api/v1/graph?limit=400" >"$work/view.json"
read -r hub event < <(python3 -c '
import json, sys
nodes = json.load(open(sys.argv[1]))["nodes"]
print(nodes[0]["id"], next(n["id"] for n in nodes if n["type"] == "Event"))' "$work/view.json")
python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))["counts"]
print("graph: %d entities, %d relations, %d evidence rows" % (c["entities"], c["relations"], c["evidence"]))' "$work/view.json"
echo "== graph endpoints"
latency "GET /api/v1/graph?limit=400" "/api/v1/graph?limit=400"
latency "GET /api/v1/graph/entities/{id} (most connected)" "/api/v1/graph/entities/$hub"
latency "GET /api/v1/graph/entities/{id} (an event)" "/api/v1/graph/entities/$event"
latency "GET /api/v1/graph/entities?q=김민수" "/api/v1/graph/entities?q=%EA%B9%80%EB%AF%BC%EC%88%98"
