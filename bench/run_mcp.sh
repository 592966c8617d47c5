#!/usr/bin/env bash
# The MCP server (`murmel mcp`) on a 1,000,000-message archive, driven over its pipes the way an
# agent host drives it:
#   1. time from process start to the `initialize` answer (20 fresh processes);
#   2. mean latency of 1,000 sequential `tools/call` of `list_rooms` in one session;
#   3. the same for `get_new_messages` (a saved consumer with nothing new, with and without saving
#      its cursor; then 100 items a call from a fixed cursor with peek), and for `ping` (the
#      server's own cost per request);
#   4. `archive_bench`'s list_rooms kernel, to split the tool's time between query and server.
#
# Usage: bench/run_mcp.sh [BUILD_DIR]   (a Release or RelWithDebInfo build with -DMURMEL_BENCH=ON:
#        bin/murmel, bin/murmel-app, bin/gen_export, bin/archive_bench)
# Environment:
#   MURMEL_BENCH_DIR    scratch folder (default /tmp/murmel-bench/run-mcp); the archive in its data/
#                       is built on first use and kept for the next run
#   MURMEL_BENCH_CALLS  calls per measured tool (default 1000)
# Needs python3 (the driver below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
work=${MURMEL_BENCH_DIR:-/tmp/murmel-bench/run-mcp}
calls=${MURMEL_BENCH_CALLS:-1000}
data=$work/data

for tool in murmel murmel-app gen_export archive_bench; do
  [[ -x $build/bin/$tool ]] || { echo "missing $build/bin/$tool: build with -DMURMEL_BENCH=ON first" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 2; }

if [[ ! -f $data/murmel.db ]]; then
  echo "building the 1,000,000-message archive in $data (a few minutes)" >&2
  mkdir -p "$data/inbox"
  "$build/bin/gen_export" --layout pc --messages 1000000 "$data/inbox/big.txt" 2>/dev/null
  "$build/bin/murmel-app" --data-dir "$data" inbox-sync >/dev/null
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$build/bin/murmel" "$data" "$calls" <<'PY'
import json, statistics, subprocess, sys, time

murmel, data, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])

def start():
    # Buffered pipes: an unbuffered reader would fetch each answer one byte per system call.
    return subprocess.Popen([murmel, "--data-dir", data, "mcp"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

class Session:
    def __init__(self):
        self.proc = start()
        self.next_id = 0

    def ask(self, method, params=None):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.next_id, answer
        return answer

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=10) == 0

def report(name, times_ms, floor=None):
    times_ms = sorted(times_ms)
    mean = statistics.fmean(times_ms)
    p50 = times_ms[len(times_ms) // 2]
    p99 = times_ms[min(len(times_ms) - 1, int(len(times_ms) * 0.99))]
    verdict = ""
    if floor is not None:
        verdict = f"   floor {floor[0]} {floor[1]} ms: {'met' if floor[2](floor[1]) else 'MISSED'}"
    print(f"{name:<58} mean {mean:8.2f} ms  p50 {p50:8.2f}  p99 {p99:8.2f}  max {times_ms[-1]:8.2f}"
          f"  (n={len(times_ms)}){verdict}")
    return mean, times_ms

# 1. Process start to the initialize answer.
starts = []
for _ in range(20):
    t = time.perf_counter()
    proc = start()
    proc.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}\n')
    proc.stdin.flush()
    line = proc.stdout.readline()
    starts.append((time.perf_counter() - t) * 1000)
    assert json.loads(line)["result"]["protocolVersion"] == "2025-06-18"
    proc.stdin.close()
    proc.wait(timeout=10)
worst = max(starts)
report("start to initialize answer (fresh process)", starts, ("max <=", 50, lambda f: worst <= f))

def timed_calls(session, name, arguments, check):
    times = []
    for _ in range(calls):
        t = time.perf_counter()
        answer = session.ask("tools/call", {"name": name, "arguments": arguments})
        times.append((time.perf_counter() - t) * 1000)
        check(answer["result"]["structuredContent"])
    return times

session = Session()
session.ask("initialize", {"protocolVersion": "2025-06-18"})
rooms = session.ask("tools/call", {"name": "list_rooms", "arguments": {}})["result"]["structuredContent"]
messages = sum(r["message_count"] for r in rooms["rooms"])
print(f"archive: {rooms['count']} room(s), {messages} messages")

ping = []
for _ in range(calls):
    t = time.perf_counter()
    session.ask("ping")
    ping.append((time.perf_counter() - t) * 1000)
report("ping (protocol round trip only)", ping)

def rooms_ok(doc):
    assert doc["ok"] and doc["count"] == rooms["count"], doc
times = timed_calls(session, "list_rooms", {}, rooms_ok)
mean = statistics.fmean(times)
report(f"tools/call list_rooms x{calls}", times, ("mean <", 5, lambda f: mean < f))

session.ask("tools/call", {"name": "get_new_messages", "arguments": {"consumer": "bench", "limit": 100}})
def nothing_new(doc):
    assert doc["ok"] and doc["count"] == 0, doc
report(f"tools/call get_new_messages consumer, nothing new x{calls}",
       timed_calls(session, "get_new_messages", {"consumer": "bench"}, nothing_new))
report(f"tools/call get_new_messages consumer, nothing new, peek x{calls}",
       timed_calls(session, "get_new_messages", {"consumer": "bench", "peek": True}, nothing_new))
def hundred(doc):
    assert doc["ok"] and doc["count"] == 100, doc
report(f"tools/call get_new_messages since m500000, 100 items, peek x{calls}",
       timed_calls(session, "get_new_messages", {"since": "m500000", "limit": 100, "peek": True}, hundred))
session.close()
PY

echo "== list_rooms kernel (archive_bench, no process or protocol)"
MURMEL_BENCH_DATA=$data "$build/bin/archive_bench" --benchmark_filter='ListRooms' 2>/dev/null | grep -E '^BM_'
echo "== load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(nproc) cores"
