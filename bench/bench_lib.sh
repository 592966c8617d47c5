# shellcheck shell=bash
# Helpers shared by the benchmark scripts that drive a real `murmel-app serve`; source this file.

# Waits up to 5 s for the service at base URL $1 to answer its health check.
wait_healthy() {
  local _
  for _ in $(seq 50); do
    curl -sf "$1/api/v1/health" >/dev/null && return 0
    sleep 0.1
  done
  echo "the service at $1 did not answer within 5 s" >&2
  return 1
}

# The service's inbox watcher starts its first round 10 s after start, and the graph then catches
# up with the archive (minutes for a new 1,000,000-message archive, a moment later on). Returns
# once process $1 has used no CPU for 3 s after that round, so that the background work does not
# compete with the measurements.
settle() {
  local pid=$1 last=-1 now idle=0 _
  sleep 12
  for _ in $(seq 900); do
    now=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    if [[ $now == "$last" ]]; then idle=$((idle + 1)); else idle=0; fi
    ((idle >= 3)) && return 0
    last=$now
    sleep 1
  done
  echo "the service was still busy after 15 minutes; measuring anyway" >&2
}

# The text percent-encoded for a URL's query or path.
url_encode() {
  python3 -c 'import urllib.parse, sys; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}

# "1.23 1.10 0.90": the host is shared, so each figure goes with the load it was taken under.
load_average() {
  cut -d' ' -f1-3 /proc/loadavg
}
