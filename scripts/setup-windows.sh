#!/usr/bin/env bash
# Installs what the Windows build needs and is missing: the mingw-w64 cross compiler, Wine to run
# the tests, an X server and window manager for the tests that open windows, and what
# scripts/windows-deps.sh needs to build the third-party libraries from Debian's sources (a deb-src
# entry for apt-get source among them). Debian 12 (bookworm).
set -euo pipefail

packages=(
  # Cross compiler (posix threads: std::thread) and the Windows headers and import libraries.
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  # Build tools; gcc and libc6-dev build SQLite's host tools (lemon, mksourceid).
  cmake ninja-build pkg-config make gcc libc6-dev
  # Running the tests.
  wine64 xvfb xauth openbox
  # apt-get source and dpkg-source; SQLite's amalgamation script; RE2's table generators.
  dpkg-dev tcl perl python3 python3-six unicode-data
  # Sources and headers Debian ships.
  googletest libgtest-dev libgmock-dev nlohmann-json3-dev
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

# apt-get source needs a deb-src entry; add one for bookworm main unless some deb-src exists.
need_update=0
has_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -Eqs '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  # shellcheck source=/dev/null
  . /etc/os-release
  [ "${VERSION_CODENAME:-}" = bookworm ] ||
    echo "setup-windows: this is ${PRETTY_NAME:-an unknown system}, not Debian 12; adding bookworm's sources anyway" >&2
  echo "Adding deb-src for bookworm main" >&2
  "${sudo[@]}" tee /etc/apt/sources.list.d/murmel-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ]; then
  # sudo drops the caller's environment, so the front end is set inside it.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
