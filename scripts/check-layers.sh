#!/usr/bin/env bash
# Fails when a folder uses one that docs/layers.md does not allow it, judged by what the compiler
# really read rather than by the text of the #include lines (which misses "../ai/chat.h", <...>
# forms and macros). Usage: scripts/check-layers.sh [build folder, default build/]
#
# - Headers: the build's dependency record (ninja -t deps) lists every header each object file
#   read. Sources it does not hold, or holds from before a later edit (the benchmarks and fuzzers
#   are built elsewhere; a header nothing includes), go through the preprocessor instead.
# - Links: build.ninja orders each target after every library it links; those must be allowed too.
# - Folders: a top-level folder of C++ sources that the table does not list fails until it is added.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
table=$root/docs/layers.md
build=${1:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  echo "layers: $build is not a Ninja build folder; build first (scripts/build.sh release)" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ninja -C "$build" -t deps >"$tmp/deps"
if ! grep -q ': #deps' "$tmp/deps"; then
  echo "layers: $build has no dependency record (never built); build it first (scripts/build.sh release)" >&2
  exit 2
fi

# The compiler the build uses, for the sources it did not compile.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cxx=${cxx:-c++}

# Every C++ file of the tree; build folders (they hold CMake's and third parties' sources) and npm
# packages aside.
{
  find "$root" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \)
  for dir in "$root"/*/; do
    dir=${dir%/}
    [[ -e $dir/CMakeCache.txt || $dir -ef $build ]] && continue
    # Build folders of other kinds (the Windows build's third-party sources) are not ours either.
    [[ ${dir##*/} == build || ${dir##*/} == build-* ]] && continue
    find "$dir" -name node_modules -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print
  done
} | sort >"$tmp/files"

# The record: for each object file "O object target source recorded-as-stale", then one
# "R object file" per file of the tree it read (paths as ninja canonicalised them).
awk -v root="$root/" -v build="$build/" '
  / #deps / { object = $1; sub(/:$/, "", object); target = object; sub(/\.dir\/.*/, "", target); sub(/.*CMakeFiles\//, "", target)
              source = ""; stale = ($0 !~ /\(VALID\)$/); next }
  /^    / { path = $1
            if (source == "") { source = path; print "O\t" object "\t" target "\t" source "\t" stale }
            if (index(path, build) == 1 || index(path, root) == 1) print "R\t" object "\t" path }
' "$tmp/deps" >"$tmp/record"

# An object is stale when a file it read changed after it was written, or within the same step of
# the file system's clock: its record may no longer say what the compiler would read, so its
# source is preprocessed instead.
{
  awk -F'\t' -v build="$build/" '$1 == "O" { print build $2 } $1 == "R" { print $3 }' "$tmp/record" | sort -u |
    xargs -d '\n' stat -c '%.9Y	%n' 2>/dev/null || true
} >"$tmp/mtimes"
awk -F'\t' -v build="$build/" '
  FILENAME == ARGV[1] { mtime[$2] = $1 ""; next }
  $1 == "O" { source[$2] = $4; target[$2] = $3; if ($5 == 1 || !((build $2) in mtime)) stale[$2] = 1; next }
  { if (!($3 in mtime) || mtime[$3] "" >= mtime[build $2] "") stale[$2] = 1; read[++n] = $2 "\t" $3 }
  END {
    for (object in source) if (object in stale) print "S\t" source[object]
    for (i = 1; i <= n; i++) {
      split(read[i], f, "\t")
      if (!(f[1] in stale)) print "E\t" target[f[1]] "\t" source[f[1]] "\t" f[2]
    }
  }
' "$tmp/mtimes" "$tmp/record" >"$tmp/edges.record"

# The preprocessor's view of each file the record misses. Headers are read alone, so a header that
# nothing includes is still seen.
preprocess() {  # <list of files> <rules out>: one make rule per file, named after the file
  local list=$1 out=$2
  [[ -s $list ]] || { : >"$out"; return; }
  while IFS= read -r file; do mkdir -p "$tmp/pp$(dirname "$file")"; done <"$list"
  xargs -d '\n' -P "$jobs" -I{} "$cxx" -std=c++23 -I"$root" -w -x c++ -M -MG -MT {} -MF "$tmp/pp{}.d" {} <"$list" || true
  local file failed=0
  while IFS= read -r file; do
    if [[ -f $tmp/pp$file.d ]]; then cat "$tmp/pp$file.d"; else
      echo "layers: the preprocessor could not read ${file#"$root/"}" >&2
      failed=1
    fi
  done <"$list" >"$out"
  [[ $failed == 0 ]] || exit 2
}
# Make rules to the edges the record gives: "E target source file-read", where the target is
# "-", or "-_tests" for a unit test's *_test.cpp.
rules_to_edges() {
  awk -v root="$root/" -v build="$build/" '
    function canonical(path,   parts, n, i, out, depth, kept) {
      n = split(path, parts, "/"); depth = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (depth > 0) depth--; continue }
        kept[++depth] = parts[i]
      }
      out = ""; for (i = 1; i <= depth; i++) out = out "/" kept[i]
      return out
    }
    { line = line " " $0; if (sub(/\\$/, "", line)) next
      n = split(line, words, /[ \t]+/); line = ""; source = ""
      for (i = 1; i <= n; i++) {
        if (words[i] == "") continue
        if (source == "") { source = words[i]; sub(/:$/, "", source); test = (source ~ /_test\.cpp$/); continue }
        path = canonical(words[i])
        if (index(path, build) == 1 || index(path, root) == 1) print "E\t" (test ? "-_tests" : "-") "\t" source "\t" path
      }
    }'
}

# (A stale object whose source is gone no longer belongs to the tree.)
sed -n 's/^S\t//p' "$tmp/edges.record" | while IFS= read -r file; do if [[ -f $file ]]; then echo "$file"; fi; done >"$tmp/stale"
awk -F'\t' 'FILENAME == ARGV[1] { seen[$3] = 1; next } !($1 in seen) || FILENAME == ARGV[3]' \
  "$tmp/edges.record" <(grep -E '\.(cpp|cc)$' "$tmp/files") "$tmp/stale" | sort -u >"$tmp/sources"
preprocess "$tmp/sources" "$tmp/sources.d"
rules_to_edges <"$tmp/sources.d" >"$tmp/edges.sources"
cat "$tmp/edges.record" "$tmp/edges.sources" >"$tmp/edges.read"
awk -F'\t' 'FILENAME == ARGV[1] { seen[$4] = 1; next } !($1 in seen)' \
  "$tmp/edges.read" <(grep -E '\.(h|hpp)$' "$tmp/files") >"$tmp/headers"
preprocess "$tmp/headers" "$tmp/headers.d"
rules_to_edges <"$tmp/headers.d" >"$tmp/edges.headers"

# What each header the table names on its own reads: allowed with it.
# shellcheck disable=SC2016 # the backquotes are the table's
{ grep '^| `' "$table" | grep -o '`[^`]*/[^`]*`' || true; } | tr -d '`' | sort -u | sed "s|^|$root/|" >"$tmp/named"
while IFS= read -r header; do
  [[ -f $header ]] || { echo "layers: docs/layers.md names ${header#"$root/"}, which does not exist" >&2; exit 2; }
done <"$tmp/named"
preprocess "$tmp/named" "$tmp/named.d"
rules_to_edges <"$tmp/named.d" >"$tmp/edges.named"

# Targets' link dependencies, from the order CMake gives their objects in build.ninja, and the
# folder of each target: that of the CMake file that made its objects.
{
  sed -n 's/^build cmake_object_order_depends_target_\([^:]*\): phony || /L\t\1\t/p' "$build/build.ninja"
  sed -n 's|^build \(\([^ :]*\)/\)\{0,1\}CMakeFiles/\([^/ ]*\)\.dir/.*|H\t\3\t\2|p' "$build/build.ninja" | sort -u
} >"$tmp/links"

status=0
awk -F'\t' -v root="$root/" -v build="$build/" -v table="docs/layers.md" \
    -v files="$tmp/files" -v named="$tmp/edges.named" -v links="$tmp/links" '
  function folder_of(path,   rel) {
    if (index(path, build) == 1) rel = substr(path, length(build) + 1)
    else rel = substr(path, length(root) + 1)
    return index(rel, "/") ? substr(rel, 1, index(rel, "/") - 1) : "."
  }
  function shown(path) {
    return index(path, root) == 1 ? substr(path, length(root) + 1) : path
  }
  # May <from> use <to> (a folder, or a header path)? Through the lines of the table, transitively.
  function reaches(from, to, linking) {
    if (!((from, to, linking) in reached)) reached[from, to, linking] = search(from, to, linking)
    return reached[from, to, linking]
  }
  function search(from, to, linking,   seen, queue, head, tail, node, n, i, next_node, words) {
    head = 1; tail = 1; queue[1] = from; seen[from] = 1
    while (head <= tail) {
      node = queue[head++]
      if (node == to) return 1
      if (!(node in uses)) continue
      n = split(uses[node], words, " ")
      for (i = 1; i <= n; i++) {
        next_node = words[i]
        if (index(next_node, "/")) {
          if (next_node == to) return 1
          if (!linking) continue
          next_node = substr(next_node, 1, index(next_node, "/") - 1)
        }
        if (!(next_node in seen)) { seen[next_node] = 1; queue[++tail] = next_node }
      }
    }
    return 0
  }
  function allowed(from, unit_test, header, to,   n, i, words) {
    if (from == to || reaches(from, to, 0)) return 1
    if (unit_test && index(" " uses["*_tests"] " ", " " to " ")) return 1
    n = split(grants[from], words, " ")
    for (i = 1; i <= n; i++) if ((words[i], header) in reads_named) return 1
    return 0
  }
  function fail(line) { if (!(line in printed)) { printed[line] = 1; print line; failures++ } }
  function unlisted(top) {
    fail((top == "." ? "C++ sources at the top of the tree" : top "/") ": a folder of C++ sources that " \
         table " does not list; add it with the folders it may use")
  }

  BEGIN {
    while ((getline line < (root table)) > 0) {
      if (line !~ /^\| *`/) continue
      split(line, cells, "|"); name = cells[2]; gsub(/[` ]/, "", name)
      list = cells[3]; gsub(/`/, "", list); gsub(/^ +| +$/, "", list); gsub(/ +/, " ", list)
      uses[name] = list; known[name] = 1
      n = split(list, words, " ")
      for (i = 1; i <= n; i++) if (index(words[i], "/")) grants[name] = grants[name] " " root words[i]
    }
    # A named header grants itself and what it reads; the granted set is passed up like folders.
    while ((getline line < named) > 0) { split(line, f, "\t"); reads_named[f[3], f[4]] = 1; reads_named[f[3], f[3]] = 1 }
    for (name in known) {
      extra = ""
      for (other in grants) if (other != name && reaches(name, other, 0)) extra = extra grants[other]
      grants[name] = grants[name] extra
    }
    while ((getline path < files) > 0) {
      top = folder_of(path)
      if (!(top in known)) unlisted(top)
    }
  }
  $1 == "E" {
    from = folder_of($3); to = folder_of($4)
    if (!(from in known)) { unlisted(from); next }
    if (allowed(from, $2 ~ /_tests$/, $4, to)) next
    key = $3 SUBSEP to
    if (key in reported) next
    reported[key] = 1
    fail(shown($3) " reads " shown($4) ": " from "/ may not use " to "/")
  }
  END {
    while ((getline line < links) > 0) {
      split(line, f, "\t")
      if (f[1] == "H") home[f[2]] = f[3] == "" ? "." : f[3]
    }
    close(links)
    while ((getline line < links) > 0) {
      split(line, f, "\t"); target = f[2]
      if (f[1] != "L") continue
      if (!(target in home)) continue
      n = split(f[3], words, " ")
      for (i = 1; i <= n; i++) {
        if (words[i] !~ /^cmake_object_order_depends_target_/) continue
        used = substr(words[i], length("cmake_object_order_depends_target_") + 1)
        if (!(used in home)) continue
        from = home[target]; to = home[used]
        if (!(from in known) || from == to || reaches(from, to, 1)) continue
        if (target ~ /_tests$/ && index(" " uses["*_tests"] " ", " " to " ")) continue
        fail(from "/CMakeLists.txt: " target " links " used ": " from "/ may not use " to "/")
      }
    }
    exit failures > 0
  }
' <(cat "$tmp/edges.record" "$tmp/edges.sources" "$tmp/edges.headers") >&2 || status=1
# System headers: the operating system is reached through platform/ alone. A module's own sources
# may include POSIX headers only in platform/posix/ and Windows headers only in platform/win32/.
# Tests and their support check a system's own behaviour and keep such includes under a guard of
# their own; the Windows build compiles them, so a stray one fails there.
posix_headers='unistd|fcntl|poll|dirent|pwd|grp|dlfcn|termios|spawn|netdb|pthread|semaphore|syslog|sys/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+|openssl/[a-z_0-9]+|curl/[a-z_]+'
windows_headers='windows|winsock2|ws2tcpip|winhttp|wincrypt|bcrypt|tlhelp32|shellapi|shlobj|shlwapi|dpapi|aclapi|sddl|winternl|ntstatus|userenv|objbase|combaseapi|dwmapi|shellscalingapi|winreg|winuser|winbase|io|direct|conio'
while IFS= read -r path; do
  relative=${path#"$root"/}
  case $relative in
    platform/posix/* | platform/win32/* | tests/* | bench/* | fuzz/* | *_test.cpp) continue ;;
  esac
  while IFS= read -r header; do
    if [[ $header =~ ^($posix_headers)\.h$ ]]; then
      echo "$relative includes <$header>: POSIX headers belong in platform/posix/" >&2
      status=1
    elif [[ ${header,,} =~ ^($windows_headers)\.h$ ]]; then
      echo "$relative includes <$header>: Windows headers belong in platform/win32/" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$path")
done <"$tmp/files"

[[ $status == 0 ]] && echo "layers: every folder reads and links only what docs/layers.md allows" >&2
exit $status
