#!/bin/sh
# quiet_runs_match.sh GBRUN IMAGE [gbrun options...]: a run with merged
# commits (quiet straight-line runs of generated code committed once, timed
# operations in one commit) must match, frame by frame, the run that commits
# every cycle split on its own (--split-ticks).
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
  echo "first difference (merged commits, then split):"
  printf '%s\n' "$fast" > "${TMPDIR:-/tmp}/merged_commits.$$"
  printf '%s\n' "$slow" | diff "${TMPDIR:-/tmp}/merged_commits.$$" - | head -4
  rm -f "${TMPDIR:-/tmp}/merged_commits.$$"
  exit 1
fi
exit 0
