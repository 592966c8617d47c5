#!/usr/bin/env bash
# Installs what is missing, builds, and runs Murmel: the example exports are taken into a fresh
# data folder (or $MURMEL_DATA_DIR), then the local service starts on 127.0.0.1. Stop it with Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" run
build=$("$root/scripts/build.sh" programs)
app=$build/bin/murmel-app

data=${MURMEL_DATA_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/murmel-demo-XXXXXX")}
mkdir -p "$data/inbox"
cp "$root"/examples/*.txt "$data/inbox/"
echo "Data folder: $data" >&2
"$app" --data-dir "$data" inbox-sync >/dev/null
"$app" --data-dir "$data" db-stats >&2

cat >&2 <<MSG
Starting the service. Once it prints its address, agents can read the archive, for example:
  curl -s <address>api/v1/rooms
  curl -s '<address>api/v1/new?consumer=my-agent'
  <address>api/v1/openapi.json describes every endpoint.
Drop more KakaoTalk exports into $data/inbox; they are taken in within about 10 seconds.
MSG
exec "$app" --data-dir "$data" serve
