#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build, static, with mingw-w64, from the sources
# Debian ships: SQLite and RE2 from their source packages, GoogleTest and GoogleMock from
# libgtest-dev's sources, nlohmann-json (header only) from nlohmann-json3-dev.
#   scripts/windows-deps.sh [prefix]     (default build-windows-deps/prefix)
# Each library is built once: a stamp in the prefix names the exact versions it was built from,
# and a library whose stamp matches is left alone. Sources and build folders are kept in
# build-windows-deps/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$root/build-windows-deps
prefix=$(realpath -m -- "${1:-$deps/prefix}")
sources=$deps/sources
work=$deps/work
toolchain=$root/cmake/mingw-w64.cmake
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
ar=$triple-gcc-ar-posix
# Two jobs at most, at low priority: the machine is shared.
jobs=2
renice -n 15 -p $$ >/dev/null
# Raise when the recipe below changes, so that every library is built again.
recipe=1

die() {
  echo "windows-deps: $*" >&2
  exit 1
}

for tool in "$cc" "$cxx" "$ar" cmake ninja make gcc pkg-config tclsh perl dpkg-source apt-get; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup-windows.sh"
done
[ -x /usr/bin/python3 ] || die "/usr/bin/python3 is missing; run scripts/setup-windows.sh"
# Debian's Python, not whichever python3 comes first in PATH: RE2's generators need six.
/usr/bin/python3 -c 'import six' 2>/dev/null || die "python3-six is missing; run scripts/setup-windows.sh"
[ -f /usr/share/unicode/UnicodeData.txt ] || die "unicode-data is missing; run scripts/setup-windows.sh"
[ -f /usr/src/googletest/CMakeLists.txt ] || die "libgtest-dev is missing; run scripts/setup-windows.sh"
[ -f /usr/include/nlohmann/json.hpp ] || die "nlohmann-json3-dev is missing; run scripts/setup-windows.sh"

mkdir -p "$deps" "$sources" "$work" "$prefix"/{include,lib/pkgconfig}
# One build at a time per machine; a second caller waits and then finds the stamps.
exec {lock}>"$deps/.lock"
flock "$lock"

installed_version() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null || true)
  [ "${state%% *}" = installed ] || die "$1 is not installed; run scripts/setup-windows.sh"
  printf '%s' "${state#* }"
}
# The newest version of a source package apt knows.
source_version() {
  local best='' v
  for v in $(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [ -n "$best" ] || die "apt knows no source package $1: no deb-src entry? (scripts/setup-windows.sh adds one, then apt-get update)"
  printf '%s' "$best"
}

compiler="$triple-g++-posix $(installed_version g++-mingw-w64-x86-64-posix)"

# Fetches and unpacks a Debian source package (Debian's patches applied) into a fresh folder;
# prints that folder.
unpack_source() {
  local package=$1 version=$2 upstream dir
  upstream=${version#*:}
  upstream=${upstream%-*}
  dir=$work/$package-$upstream
  if ! ls "$sources/${package}_${version#*:}.dsc" >/dev/null 2>&1; then
    (cd "$sources" && apt-get source --download-only "$package=$version" >"$work/$package.fetch.log" 2>&1) ||
      die "could not fetch the source of $package $version (see $work/$package.fetch.log)"
  fi
  rm -rf -- "$dir"
  dpkg-source -x "$sources/${package}_${version#*:}.dsc" "$dir" >"$work/$package.unpack.log" 2>&1 ||
    die "could not unpack $package $version (see $work/$package.unpack.log)"
  printf '%s' "$dir"
}

# Runs one library's build unless its stamp names the same versions, and says how long it took.
build() {
  local name=$1 versions=$2 step=$3 stamp=$prefix/.stamp-$1 started
  versions="$versions; $compiler; recipe $recipe"
  if [ "$(cat "$stamp" 2>/dev/null)" = "$versions" ]; then
    echo "$name: up to date ($versions)"
    return
  fi
  started=$(date +%s)
  rm -f -- "$stamp"
  # A subshell outside any || list, so that set -e holds inside the step.
  local status=0
  set +e
  (
    set -e
    "$step"
  ) >"$work/$name.log" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] || die "$name failed (see $work/$name.log)"
  printf '%s\n' "$versions" >"$stamp"
  echo "$name: built in $(($(date +%s) - started)) s ($versions)"
}

sqlite_version=$(source_version sqlite3)
build_sqlite() {
  local dir
  dir=$(unpack_source sqlite3 "$sqlite_version")
  cd "$dir"
  # The amalgamation is made on the host (lemon, mksourceid and a Tcl script) and only then
  # cross-compiled.
  ./configure --disable-tcl
  make -j"$jobs" sqlite3.c sqlite3.h sqlite3ext.h
  # The options of Debian's debian/rules and of its configure flags (--enable-fts4, --enable-fts5;
  # JSON and the math functions are on by default). Dropped: -ldl, the Unix HAVE_* probes, and the
  # hardening flags, which need libssp on Windows.
  local options=(
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
    -DSQLITE_ENABLE_UNLOCK_NOTIFY
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
    -DSQLITE_ALLOW_ROWID_IN_VIEW
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    -DSQLITE_ENABLE_LOAD_EXTENSION
    -DSQLITE_ENABLE_JSON1
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
    -DSQLITE_THREADSAFE=1
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1
    -DSQLITE_USE_URI=1
    -DSQLITE_MAX_SCHEMA_RETRY=25
    -DSQLITE_ENABLE_PREUPDATE_HOOK
    -DSQLITE_ENABLE_SESSION
    -DSQLITE_ENABLE_STMTVTAB
    -DSQLITE_MAX_VARIABLE_NUMBER=250000
    -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5
    -DSQLITE_ENABLE_MATH_FUNCTIONS
  )
  "$cc" -O2 -fno-strict-aliasing -D_WIN32_WINNT=0x0A00 "${options[@]}" \
    -c sqlite3.c -o sqlite3.o
  rm -f libsqlite3.a
  "$ar" rcs libsqlite3.a sqlite3.o
  install -m 644 sqlite3.h sqlite3ext.h "$prefix/include/"
  install -m 644 libsqlite3.a "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: SQLite
Description: SQL database engine (Debian's $sqlite_version sources, static, Windows)
Version: ${sqlite_version%%-*}
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

re2_version=$(source_version re2)
unicode_version=$(installed_version unicode-data)
build_re2() {
  local dir
  dir=$(unpack_source re2 "$re2_version")
  cd "$dir"
  # Debian's tarball leaves out the generated tables; RE2's generators make them again from
  # Debian's Unicode data (Debian's patch points them at /usr/share/unicode).
  PATH=/usr/bin:/bin:$PATH make -j"$jobs" REBUILD_TABLES=1 \
    re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
  # Debian's flags (debian/rules): -O3, C++11, -pthread.
  make -j"$jobs" CXX="$cxx" AR="$ar" \
    CXXFLAGS="-O3 -std=c++11 -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -DNOMINMAX" \
    obj/libre2.a
  make prefix="$prefix" CXX="$cxx" AR="$ar" static-install
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: re2
Description: RE2 regular expressions (Debian's $re2_version sources, static, Windows)
Version: ${re2_version%%+*}
Cflags: -pthread -I\${includedir}
Libs: -pthread -L\${libdir} -lre2
EOF
}

gtest_version=$(installed_version googletest)
build_googletest() {
  local dir=$work/googletest
  rm -rf -- "$dir"
  # On mingw GoogleTest locks with Windows' own primitives whatever gtest_disable_pthreads says.
  cmake -S /usr/src/googletest -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMURMEL_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  cmake --build "$dir" -j "$jobs"
  cmake --install "$dir"
}

json_version=$(installed_version nlohmann-json3-dev)
build_json() {
  # Header only: the prefix points at Debian's headers and carries a copy of Debian's CMake
  # package, which finds the headers relative to where it sits, i.e. in the prefix.
  rm -rf -- "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
  ln -s /usr/include/nlohmann "$prefix/include/nlohmann"
  mkdir -p "$prefix/share/cmake/nlohmann_json"
  cp /usr/share/cmake/nlohmann_json/*.cmake "$prefix/share/cmake/nlohmann_json/"
  cat >"$prefix/lib/pkgconfig/nlohmann_json.pc" <<EOF
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include

Name: nlohmann_json
Description: JSON for Modern C++ (Debian's $json_version headers)
Version: ${json_version%%-*}
Cflags: -I\${includedir}
EOF
}

build sqlite3 "sqlite3 $sqlite_version" build_sqlite
build re2 "re2 $re2_version, unicode-data $unicode_version" build_re2
build googletest "googletest $gtest_version" build_googletest
build nlohmann-json "nlohmann-json3-dev $json_version" build_json
echo "prefix: $prefix"
