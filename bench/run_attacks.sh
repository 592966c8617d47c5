#!/usr/bin/env bash
# Attacks on the real `murmel-app serve`, and what a fresh client meets meanwhile (bench/attack.py):
# 600 connections trickling a POST body, 600 trickling a head, 10,000 idle connections (as many as
# the descriptor limit allows), each with a fresh client's GET /api/v1/health timed 20 times; then
# 24 concurrent refused POSTs of 60 MB each, with the service's peak memory.
# Usage: bench/run_attacks.sh [BUILD_DIR]   (any build whose bin/ holds murmel-app)
# The service runs on a free port with a temporary MURMEL_DATA_DIR and HOME (an empty archive:
# the attacks are on the HTTP component, not on the queries), deleted at the end.
# MURMEL_BENCH_IDLE sets the number of idle connections (default 10000); MURMEL_BENCH_SERVER_NOFILE
# starts the service under that descriptor limit (soft and hard), to see its caps at a low limit;
# MURMEL_BENCH_TRIES sets the number of timed health requests per attack (default 20).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
app=$build/bin/murmel-app
idle=${MURMEL_BENCH_IDLE:-10000}
tries=${MURMEL_BENCH_TRIES:-20}
[[ -x $app ]] || { echo "build $build first (murmel-app)" >&2; exit 2; }
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

work=$(mktemp -d /tmp/murmel-attacks.XXXXXX)
mkdir -p "$work/home" "$work/data"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port

# The attacking client needs a descriptor per connection, and some to spare.
ulimit -Sn "$(ulimit -Hn)"
client_limit=$(ulimit -Sn)
if ((idle + 200 > client_limit)); then
  echo "descriptor limit $client_limit: $((client_limit - 200)) idle connections instead of $idle" >&2
  idle=$((client_limit - 200))
fi

(
  if [[ -n ${MURMEL_BENCH_SERVER_NOFILE:-} ]]; then
    ulimit -n "$MURMEL_BENCH_SERVER_NOFILE"  # soft and hard
  fi
  HOME=$work/home MURMEL_DATA_DIR=$work/data exec "$app" --port "$port" serve >"$work/serve.out"
) &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_healthy "$base"
# The service is a child of the subshell above only until its exec: $server is its pid.
server_limit=$(awk '/^Max open files/ {print $4}' "/proc/$server/limits")

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(load_average), $app"
echo "== service descriptor limit $server_limit (soft, after its own raise), client $client_limit"
python3 "$root/bench/attack.py" hold --port "$port" --mode slow-body --connections 600 --tries "$tries"
python3 "$root/bench/attack.py" hold --port "$port" --mode slow-head --connections 600 --tries "$tries"
python3 "$root/bench/attack.py" hold --port "$port" --mode idle --connections "$idle" --tries "$tries"
python3 "$root/bench/attack.py" flood --port "$port" --pid "$server" --kind health
python3 "$root/bench/attack.py" flood --port "$port" --pid "$server" --kind origin
curl -sf "$base/api/v1/health" >/dev/null && echo "== the service still answers its health check"
echo "== load average at the end $(load_average)"
