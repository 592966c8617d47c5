#!/usr/bin/env bash
# Runs one Windows program under Wine, passing its standard streams and exit code through:
#   scripts/wine.sh <program.exe> [args...]
# The Windows build's toolchain makes ctest and gtest_discover_tests run every .exe through this.
#
# Environment:
#   MURMEL_WINE_TEMPLATE      the Wine prefix the runs share; made on first use (default:
#                             $MURMEL_WINE_TEMPLATE_DEFAULT, which the toolchain points into the
#                             build folder, else ${TMPDIR:-/tmp}/murmel-wine-<uid>/prefix)
#   MURMEL_WINE_OWN_PREFIX=1  run in a private copy of that prefix, removed afterwards
#   MURMEL_WINE_KEEP_SECONDS  how long the shared prefix's Wine session stays up after it starts
#                             (default 30; 0: each run starts and ends its own session)
#   MURMEL_WINEDEBUG          Wine's debug channels (default -all: Wine stays silent)
#
# What the caller's environment means to the Windows program:
#   HOME                  arrives as HOME, as a Windows path (Z:\...)
#   TMP, TEMP (or TMPDIR) arrive as TMP and TEMP, as Windows paths
#   TZ                    a zone name (Asia/Seoul) arrives as its POSIX rule (KST-9), the only
#                         form the Windows C runtime reads; Wine takes its time zone from it too
#   TMPDIR                is /tmp (see below)
#   everything else       as is, except what Wine sets itself from the prefix: PATH and the
#                         profile folders (USERPROFILE, APPDATA, LOCALAPPDATA), which stay inside
#                         the prefix; MURMEL_WINE_OWN_PREFIX=1 keeps them apart from other runs
# Without this, Wine would drop HOME, set TMP and TEMP to the prefix's own folder, and the C runtime
# would read TZ=Asia/Seoul as UTC.
set -euo pipefail

die() {
  echo "wine.sh: $*" >&2
  exit 125
}

if [ $# -lt 1 ]; then
  echo "usage: $0 <program.exe> [args...]" >&2
  exit 2
fi

wine=
for candidate in /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 \
  "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    wine=$candidate
    break
  fi
done
[ -n "$wine" ] || die "Wine is not installed (scripts/setup-windows.sh installs it)"
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || die "no wineserver beside $wine"

template=${MURMEL_WINE_TEMPLATE:-${MURMEL_WINE_TEMPLATE_DEFAULT:-${TMPDIR:-/tmp}/murmel-wine-$(id -u)/prefix}}
template=$(realpath -m -- "$template")
user=$(id -un)
# The prefix holds this; a different Wine means a fresh prefix.
template_stamp="$("$wine" --version) murmel-1"
keep_seconds=${MURMEL_WINE_KEEP_SECONDS:-30}
[[ $keep_seconds =~ ^[0-9]+$ ]] || die "MURMEL_WINE_KEEP_SECONDS is not a number of seconds"

export WINEDEBUG=${MURMEL_WINEDEBUG:--all}
# No prompt for Mono or Gecko, and no menu entries or icons written into anyone's HOME.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}mscoree,mshtml=;winemenubuilder.exe=d"

# Wine turns the Unix environment into the Windows one, so the text in it must be UTF-8 to
# survive (Korean file names in arguments, for one).
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
  export LC_ALL=C.UTF-8
fi

windows_path() {
  case $1 in
    /*) printf 'Z:%s' "${1//\//\\}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# The prefix's registry names these variables as %MURMEL_WINE_...%, so each run fills them in.
# Wine would otherwise set them from the registry, over the Unix environment.
win_home="C:\\users\\$user"
unix_tmp=${TMP:-${TEMP:-${TMPDIR:-}}}
unix_temp=${TEMP:-${TMP:-${TMPDIR:-}}}
export MURMEL_WINE_TMP MURMEL_WINE_TEMP
MURMEL_WINE_TMP=$(windows_path "${unix_tmp:-$win_home\\Temp}")
MURMEL_WINE_TEMP=$(windows_path "${unix_temp:-$win_home\\Temp}")
# Wine hands WINEHOME to the program as HOME.
if [ -n "${HOME:-}" ]; then
  export WINEHOME
  WINEHOME=$(windows_path "$HOME")
fi
tz_name=${TZ:-}
tz_name=${tz_name#:}
if [ -n "$tz_name" ] && [ -f "/usr/share/zoneinfo/$tz_name" ]; then
  # A zone file's last line is its POSIX rule.
  tz_rule=$(tail -n 1 "/usr/share/zoneinfo/$tz_name" | tr -d '\0')
  if [ -n "$tz_rule" ] && [[ $tz_rule != *[![:print:]]* ]]; then
    export TZ=$tz_rule
  fi
fi
# Wine keeps a prefix's server socket under TMPDIR; runs that share a prefix must agree on it, or
# each would start its own wineserver on the same registry.
export TMPDIR=/tmp

make_template() {
  local started home log
  started=$(date +%s%N)
  log=$template.log
  WINEPREFIX=$template "$wineserver" -k 2>/dev/null || true
  rm -rf -- "$template" "$template".home.*
  # An empty HOME, so that the prefix's Desktop, Documents and the like become folders inside
  # it instead of links into a real home.
  home=$(mktemp -d "$template.home.XXXXXX")
  if ! HOME=$home WINEPREFIX=$template "$wine" wineboot --init >"$log" 2>&1 {lock}>&-; then
    rm -rf -- "$home"
    die "wineboot --init failed for $template (see $log)"
  fi
  local name
  for name in TEMP TMP; do
    HOME=$home WINEPREFIX=$template "$wine" reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ \
      /d "%MURMEL_WINE_$name%" /f >>"$log" 2>&1 {lock}>&- || die "could not set $name in $template's registry"
  done
  # The registry reaches the disk when the wineserver exits.
  HOME=$home WINEPREFIX=$template "$wineserver" -w
  rm -rf -- "$home"
  local link
  for link in "$template/drive_c/users/$user"/*; do
    if [ -L "$link" ]; then
      rm -f -- "$link"
      mkdir -p -- "$link"
    fi
  done
  [ "$(readlink "$template/dosdevices/z:")" = / ] || die "$template has no Z: drive for /"
  printf '%s\n' "$template_stamp" >"$template/.murmel-template"
  local ms=$((($(date +%s%N) - started) / 1000000))
  printf 'wine.sh: made the Wine prefix %s in %d.%03d s\n' "$template" $((ms / 1000)) $((ms % 1000)) >&2
}

# A Wine session (the wineserver, services.exe and the driver processes) starts with the first
# program and ends about a second after the last; its processes keep the standard streams of the
# program that started them. Started by a run, the session would hold that run's output pipes
# open until it ends, and ctest waits for them: 1.4 s per test instead of 0.05 s. So a detached
# keeper with no streams of anyone's starts the session and holds it for MURMEL_WINE_KEEP_SECONDS;
# a run that finds no keeper starts the next one.
start_keeper() {
  local keeper=$template.keeper ready=$template.keeper.ready
  if ! flock -n "$keeper" true; then return; fi
  rm -f -- "$ready"
  # flock -o: the lock stays with flock itself, not with the wineserver the keeper forks.
  # shellcheck disable=SC2016 # the inner shell expands them
  WINEPREFIX=$template setsid flock -n -o "$keeper" \
    sh -c 'sleep "$1" | "$2" cmd /c "echo ready& set /p x=" >"$3" 2>/dev/null' \
    keeper "$keep_seconds" "$wine" "$ready" </dev/null >/dev/null 2>&1 {lock}>&- &
  local tries=0
  until grep -qs ready "$ready"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
      echo "wine.sh: the Wine session of $template did not start within 30 s" >&2
      return
    fi
    sleep 0.05
  done
}

stop_and_remove() {
  local prefix=$1
  # Its wineserver and any program still running in it end before the files go.
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$prefix "$wineserver" -w 2>/dev/null || true
  local server_dir
  server_dir=$(cat "$prefix/wineserver" 2>/dev/null || true)
  if [ -n "$server_dir" ]; then
    rm -rf -- "/tmp/${server_dir:?}/$(stat -c 'server-%D-' "$prefix")$(printf '%x' "$(stat -c %i "$prefix")")"
  fi
  rm -rf -- "$prefix"
}

mkdir -p -- "$(dirname "$template")"
exec {lock}>"$template.lock"
flock "$lock"
if [ "$(cat "$template/.murmel-template" 2>/dev/null)" != "$template_stamp" ]; then
  make_template
fi
copy=
if [ "${MURMEL_WINE_OWN_PREFIX:-}" = 1 ]; then
  # Copies left behind by runs that were killed.
  for stale in "$template".copy.*; do
    [ -d "$stale" ] || continue
    pid=${stale#"$template".copy.}
    pid=${pid%%.*}
    if ! kill -0 "$pid" 2>/dev/null; then stop_and_remove "$stale"; fi
  done
  copy=$(mktemp -d "$template.copy.$$.XXXXXX")
  trap 'stop_and_remove "$copy"' EXIT
  # Hard links make the copy take a moment; the registry files are real copies because
  # Wine rewrites them.
  cp -al -- "$template/." "$copy/"
  for file in system.reg user.reg userdef.reg; do
    rm -f -- "$copy/$file"
    cp -p -- "$template/$file" "$copy/$file"
  done
elif [ "$keep_seconds" -gt 0 ]; then
  start_keeper
fi
flock -u "$lock"
exec {lock}>&-

if [ -z "$copy" ]; then
  export WINEPREFIX=$template
  exec "$wine" "$@"
fi
export WINEPREFIX=$copy
# In the background so that a signal to this script still removes the copy; <&0 keeps stdin,
# which a background command would otherwise lose.
"$wine" "$@" <&0 &
child=$!
trap 'kill -TERM "$child" 2>/dev/null; exit 130' INT
trap 'kill -TERM "$child" 2>/dev/null; exit 143' TERM
trap 'kill -TERM "$child" 2>/dev/null; exit 129' HUP
status=0
wait "$child" || status=$?
exit "$status"
