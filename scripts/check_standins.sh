#!/bin/bash
# scripts/check_standins.sh BUILD_DIR: the weak stand-ins (*_standin.cpp) of
# the build against everything else it built.
#
# A stand-in defines weak names for a piece not built yet. It fails the check
# when the real piece has landed beside it: a name it defines (compared
# without parameters, so a stand-in whose signature differs from the real
# one is caught too) is defined strongly by another object of the build or
# by a program in BUILD_DIR/bin. Test code that overrides a stand-in with a
# strong definition of its own is listed, not failed. A stand-in object that
# defines no name of its own file fails as well. Each program's linked
# stand-ins are printed (their names with -v after BUILD_DIR).
set -uo pipefail
dir=${1:-build}
dir=${dir%/}
root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$dir" ] || { echo "check_standins: no build folder $dir"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# nm -C -A lines of global definitions as "file<TAB>type<TAB>name": the
# parameter list cut off, names local to a function (f(int)::x) dropped.
definitions() {
  xargs -0 -r nm -C -A --defined-only 2>/dev/null | awk '
    {
      head = $1; type = $2
      if (type !~ /^[A-Z]$/) next
      colon = index(head, ":"); file = substr(head, 1, colon - 1)
      name = $0; sub(/^[^ ]* [A-Za-z] /, "", name)
      if (name ~ /\)::/) next
      sub(/\(.*/, "", name)
      print file "\t" type "\t" name
    }'
}

# The stand-ins: each object's global names whose last component is a word
# of its source (code that headers pull in is left out). A planted object
# may carry its source beside it.
find "$dir" -name '*_standin.cpp.o' -print0 | sort -z > "$work/objects"
count=0
definitions < "$work/objects" > "$work/standin_symbols"
: > "$work/standins"
: > "$work/failures"
while IFS= read -r -d '' obj; do
  base=$(basename "$obj" .o)
  src=${obj%.o}
  [ -f "$src" ] || src=$(find "$root" -name "$base" -not -path '*/.git/*' 2>/dev/null | head -1)
  if [ -z "$src" ]; then
    echo "note: $obj is left from a deleted source; not counted"
    continue
  fi
  count=$((count + 1))
  before=$(wc -l < "$work/standins")
  awk -F'\t' -v o="$obj" '$1 == o { print $3 "\t" $2 }' "$work/standin_symbols" | sort -u |
    while IFS=$'\t' read -r name type; do
      last=${name##*::}
      if grep -qw -- "$last" "$src"; then printf '%s\t%s\t%s\n' "$name" "$type" "$base"; fi
    done >> "$work/standins"
  if [ "$(wc -l < "$work/standins")" = "$before" ]; then
    echo "FAIL: $base defines nothing: delete it" >> "$work/failures"
  fi
done < "$work/objects"

# Strong definitions of those names elsewhere: objects, then programs.
find "$dir" -name '*.o' ! -name '*_standin.cpp.o' -print0 | definitions > "$work/other_symbols"
programs=()
for p in "$dir"/bin/*; do
  [ -f "$p" ] && [ -x "$p" ] && [ "$(head -c 4 "$p" | tail -c 3)" = ELF ] && programs+=("$p")
done
if [ ${#programs[@]} -gt 0 ]; then
  printf '%s\0' "${programs[@]}" | definitions > "$work/program_symbols"
else
  : > "$work/program_symbols"
fi

awk -F'\t' -v dir="$dir" '
  FILENAME == ARGV[1] { owner[$1] = $3; next }
  !($3 in owner) || $2 !~ /^[TDBR]$/ { next }
  FILENAME == ARGV[2] {
    strong[$3] = 1
    object = $1; sub(/.*\//, "", object)
    if (index($1, dir "/tests/") == 1) print "note: " object " (a test) overrides the stand-in " $3 " of " owner[$3]
    else print "FAIL: " $3 " of " owner[$3] " is also defined in " $1 ": the real one is built, delete the stand-in"
    next
  }
  !($3 in strong) {
    n = split($1, parts, "/"); prog = parts[n]
    if (prog ~ /^(test_|replay_)/) print "note: " prog " overrides the stand-in " $3 " of " owner[$3]
    else print "FAIL: " $3 " of " owner[$3] " is defined strongly in " prog
  }' "$work/standins" "$work/other_symbols" "$work/program_symbols" | sort -u > "$work/findings"
grep -v '^FAIL' "$work/findings"
grep '^FAIL' "$work/findings" >> "$work/failures"

# What each program links of the stand-ins: per stand-in file, how many of
# its names (all of them with -v as second argument).
for p in "${programs[@]}"; do
  linked=$(awk -F'\t' -v p="$p" 'FILENAME == ARGV[1] { owner[$1] = $3; next }
      $1 == p && ($3 in owner) && $2 ~ /^[WV]$/ { print owner[$3] "\t" $3 }' \
      "$work/standins" "$work/program_symbols" | sort -u)
  [ -n "$linked" ] || continue
  if [ "${2:-}" = -v ]; then
    echo "$(basename "$p"):"
    echo "$linked" | sed 's/\t/: /; s/^/  /'
  else
    echo "$(basename "$p"): $(echo "$linked" | cut -f1 | uniq -c | awk '{ printf "%s%s (%d)", sep, $2, $1; sep = ", " }')"
  fi
done

if [ -s "$work/failures" ]; then
  cat "$work/failures"
  exit 1
fi
echo "stand-ins: $count file(s), none beside its real code"
exit 0
