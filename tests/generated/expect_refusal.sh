#!/bin/sh
# expect_refusal.sh GBRUN IMAGE: gbrun must refuse an image its module was not
# translated from, with status 2 and a message that says so.
out=$("$1" --frames 1 "$2" 2>&1)
status=$?
if [ $status -ne 2 ]; then
  echo "expected status 2, got $status: $out"
  exit 1
fi
case "$out" in
  *"translated from another cartridge image"*) exit 0 ;;
  *) echo "unexpected message: $out"; exit 1 ;;
esac
