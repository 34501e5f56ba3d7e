#!/bin/sh
# run_with_shared.sh SHARED_DIR ROM_RELATIVE COMMAND... (@ROM@ stands for the ROM path)
shared=$1; rom=$2; shift 2
if [ ! -f "$shared/$rom" ]; then
  echo "skipped: $rom is not beside the checkout"
  exit 77
fi
full="$shared/$rom"
set -- "$@"
i=0; n=$#
while [ $i -lt $n ]; do
  a=$1; shift
  [ "$a" = "@ROM@" ] && a=$full
  set -- "$@" "$a"
  i=$((i+1))
done
exec "$@"
