#!/bin/sh
# quiet_runs_match.sh GBRUN IMAGE [gbrun options...]: a translated run whose
# quiet straight-line runs are committed once must match, frame by frame, the
# run that commits every instruction on its own.
gbrun=$1
image=$2
shift 2
fast=$("$gbrun" --frame-records "$@" "$image" | grep '^frame ') || { echo "run failed"; exit 1; }
slow=$("$gbrun" --frame-records --split-ticks "$@" "$image" | grep '^frame ') || {
  echo "run with --split-ticks failed"
  exit 1
}
[ -n "$fast" ] || { echo "no frame records"; exit 1; }
if [ "$fast" != "$slow" ]; then
  echo "first difference (quiet runs, then per-instruction ticks):"
  printf '%s\n' "$fast" > "${TMPDIR:-/tmp}/quiet_runs_fast.$$"
  printf '%s\n' "$slow" | diff "${TMPDIR:-/tmp}/quiet_runs_fast.$$" - | head -4
  rm -f "${TMPDIR:-/tmp}/quiet_runs_fast.$$"
  exit 1
fi
exit 0
