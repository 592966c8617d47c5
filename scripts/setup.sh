#!/usr/bin/env bash
# Installs what Murmel needs and is missing: Debian packages through apt, and a few npm packages
# pinned by their lock files. Usage: scripts/setup.sh [run|test]
#   run   what building and running the two programs needs (the default)
#   test  that, plus what the tests, the sanitizer builds, the fuzzers, the browser tests and the
#         Windows build with its tests under Wine need
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
purpose=${1:-run}

packages=(
  g++ cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libre2-dev libicu-dev libssl-dev
  libcurl4-openssl-dev
)
# The page's font comes from npm and is compiled into the program.
npm_dirs=(service/web)
case "$purpose" in
  run) ;;
  test)
    packages+=(
      libgtest-dev libgmock-dev libbenchmark-dev
      clang-16 libclang-rt-16-dev clang-format
      time curl
      chromium
    )
    # The OpenAPI validator, the MCP client library, and playwright-core, which drives Debian's
    # Chromium in the browser tests.
    npm_dirs+=(tests/openapi tests/mcp tests/browser) ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm fetch the npm packages and run the JavaScript tests; any version of 18 or later
# will do.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  # sudo drops the caller's environment, so the front end is set inside it.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The Windows build's cross compiler, Wine and the sources of its third-party libraries.
if [ "$purpose" = test ]; then "$root/scripts/setup-windows.sh"; fi

for dir in "${npm_dirs[@]}"; do
  if [ ! -d "$root/$dir/node_modules" ]; then
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
done
