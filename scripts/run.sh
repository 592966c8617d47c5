#!/usr/bin/env bash
# Installs what is missing, builds, and runs Murmel's main job on the bundled examples: one inbox
# pass into a fresh data folder, then the archive statistics.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=$("$root/scripts/build.sh" release)
app=$build/bin/murmel-app

data=${MURMEL_DATA_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/murmel-demo-XXXXXX")}
mkdir -p "$data/inbox"
cp "$root"/examples/*.txt "$data/inbox/"
echo "Data folder: $data" >&2
"$app" --data-dir "$data" inbox-sync
"$app" --data-dir "$data" db-stats
