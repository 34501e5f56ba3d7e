#!/bin/sh
# expect_last_line.sh STATUS LINE COMMAND...: passes when COMMAND exits with
# STATUS and the last line of its standard output is exactly LINE. Pins the
# result of a run that is known not to reach a verdict, so a change shows.
want_status=$1; want_line=$2; shift 2
out=$("$@")
status=$?
last=$(printf '%s\n' "$out" | tail -n 1)
if [ "$status" = "$want_status" ] && [ "$last" = "$want_line" ]; then exit 0; fi
echo "expected status $want_status and last line: $want_line"
echo "got status $status and last line: $last"
exit 1
