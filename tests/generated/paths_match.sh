#!/bin/sh
# paths_match.sh GBRUN IMAGE SLOW_OPTION [gbrun options...]: a run with the
# shortcuts must match, frame by frame, the run that SLOW_OPTION sends down
# the exact slow paths (--split-ticks: every cycle committed on its own;
# --exact: every exact path at once, so shortcuts are also checked together).
gbrun=$1
image=$2
slow_option=$3
shift 3
fast=$("$gbrun" --frame-records "$@" "$image" | grep '^frame ') || { echo "run failed"; exit 1; }
slow=$("$gbrun" --frame-records "$slow_option" "$@" "$image" | grep '^frame ') || {
  echo "run with $slow_option failed"
  exit 1
}
[ -n "$fast" ] || { echo "no frame records"; exit 1; }
if [ "$fast" != "$slow" ]; then
  echo "first difference (shortcuts, then $slow_option):"
  printf '%s\n' "$fast" > "${TMPDIR:-/tmp}/paths_match.$$"
  printf '%s\n' "$slow" | diff "${TMPDIR:-/tmp}/paths_match.$$" - | head -4
  rm -f "${TMPDIR:-/tmp}/paths_match.$$"
  exit 1
fi
exit 0
