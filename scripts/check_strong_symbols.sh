#!/bin/bash
# scripts/check_strong_symbols.sh BUILD_DIR: every function named in the lists
# of scripts/strong_symbols/*.list must be linked strong (nm type T) into each
# program the list names, not a weak stand-in (W) nor missing. A list holds
# one function name per line; a line "programs: a b" names the programs
# (default: kelvo gbrun); '#' starts a comment.
set -uo pipefail
dir=${1:-build}
lists=$(dirname "$0")/strong_symbols
status=0
for list in "$lists"/*.list; do
  programs="kelvo gbrun"
  names=()
  while read -r line; do
    line=${line%%#*}
    line=$(echo "$line" | xargs)
    [ -z "$line" ] && continue
    if [[ $line == programs:* ]]; then programs=${line#programs:}; continue; fi
    names+=("$line")
  done < "$list"
  for program in $programs; do
    bin="$dir/bin/$program"
    if [ ! -x "$bin" ]; then echo "$(basename "$list"): $bin is missing"; status=1; continue; fi
    table=$(nm -C "$bin")
    for name in "${names[@]}"; do
      type=$(echo "$table" | awk -v n="$name" '{ s = $3; sub(/\(.*/, "", s); if (s == n) { print $2; exit } }')
      if [ "$type" != T ]; then
        echo "$(basename "$list"): $name is ${type:-missing} in $program (want T)"
        status=1
      fi
    done
  done
done
[ $status = 0 ] && echo "strong symbols: every listed function is linked for real"
exit $status
