#!/usr/bin/env bash
# Wall time of the murmel tool's commands on a 1,000,000-message archive, and the schedule kernels.
# Usage: bench/run_tool.sh [BUILD_DIR]   (a Release build with -DMURMEL_BENCH=ON)
# Scratch files go to $MURMEL_BENCH_DIR (default /tmp/murmel-bench/run-tool) and are deleted at the
# end unless MURMEL_BENCH_KEEP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
work=${MURMEL_BENCH_DIR:-/tmp/murmel-bench/run-tool}
data=$work/data
trap '[[ ${MURMEL_BENCH_KEEP:-0} == 1 ]] || rm -rf "$work"' EXIT

if [[ ! -f $data/murmel.db ]]; then
  echo "building the 1,000,000-message archive in $data" >&2
  mkdir -p "$data/inbox"
  "$build/bin/gen_export" --layout pc --messages 1000000 "$data/inbox/big.txt" 2>/dev/null
  "$build/bin/murmel-app" --data-dir "$data" inbox-sync >/dev/null
fi

timed() {  # name, command...: median and range of 5 runs, whole process
  local name=$1
  shift
  python3 - "$name" "$@" <<'PY'
import subprocess, sys, time
name, cmd = sys.argv[1], sys.argv[2:]
times = []
for _ in range(5):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(f"{name:<40} median {times[2]:8.1f} ms   ({times[0]:.1f}–{times[-1]:.1f})")
PY
}

tool=$build/bin/murmel
echo "== murmel, whole process, 5 runs each"
timed "murmel rooms" "$tool" --data-dir "$data" rooms
timed "murmel search 회의 (common word)" "$tool" --data-dir "$data" search 회의
rm -f "$data/cursors.json"
python3 - "$tool" "$data" <<'PY'
import subprocess, sys, time
tool, data = sys.argv[1], sys.argv[2]
t = time.perf_counter()
subprocess.run([tool, "--data-dir", data, "new", "--consumer", "x"], stdout=subprocess.DEVNULL, check=True)
print(f"{'murmel new --consumer x (first run)':<40} {(time.perf_counter() - t) * 1000:8.1f} ms")
PY
timed "murmel new --consumer x (later runs)" "$tool" --data-dir "$data" new --consumer x
echo "== schedule kernels"
MURMEL_BENCH_DATA=$data "$build/bin/schedule_bench" 2>/dev/null | grep -E '^BM_'
