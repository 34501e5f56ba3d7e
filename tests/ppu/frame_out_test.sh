#!/bin/sh
# frame_out_test.sh GBRUN ROM MODEL FRAMES SHA256: runs ROM for FRAMES frames
# with --frame-out and compares the written PNG with the pinned digest of
# today's picture; then checks that an unwritable path is reported.
gbrun=$1; rom=$2; model=$3; frames=$4; want=$5
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
"$gbrun" --model "$model" --frames "$frames" --frame-out "$dir/frame.png" "$rom" >/dev/null 2>&1
status=$?
if [ "$status" != 0 ]; then echo "gbrun exited with $status"; exit 1; fi
if [ ! -s "$dir/frame.png" ]; then echo "no picture written"; exit 1; fi
# PNG signature, then the IHDR size: 160 x 144.
head=$(od -An -tx1 -N24 "$dir/frame.png" | tr -d ' \n')
case $head in
  89504e470d0a1a0a0000000d49484452000000a000000090) ;;
  *) echo "not a 160x144 PNG: $head"; exit 1 ;;
esac
got=$(sha256sum "$dir/frame.png" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then echo "picture changed: $got (pinned $want); look at it with --frame-out"; exit 1; fi
err=$("$gbrun" --model "$model" --frames 1 --frame-out "$dir/missing/frame.png" "$rom" 2>&1 >/dev/null)
status=$?
if [ "$status" != 1 ]; then echo "unwritable path: exit status $status, want 1"; exit 1; fi
case $err in
  *"cannot write '$dir/missing/frame.png'"*) ;;
  *) echo "unwritable path: unexpected message: $err"; exit 1 ;;
esac
exit 0
