#!/bin/sh
# widescreen_games_test.sh GBRUN ROM [GBRUN OPTIONS...]: runs ROM three times
# (160 wide; --widescreen; --widescreen --widescreen-fade 0) and checks the
# pictures --frame-out wrote: the widescreen one is 256x144, its columns
# 48-207 are the 160-wide picture, and every channel of its column 0 is
# trunc(0.35 x) of the unfaded one's.
gbrun=$1; rom=$2; shift 2
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
"$gbrun" "$@" --frame-out "$dir/narrow.png" "$rom" >/dev/null 2>&1 || { echo "gbrun failed"; exit 1; }
"$gbrun" --widescreen "$@" --frame-out "$dir/wide.png" "$rom" >/dev/null 2>&1 || { echo "gbrun --widescreen failed"; exit 1; }
"$gbrun" --widescreen --widescreen-fade 0 "$@" --frame-out "$dir/flat.png" "$rom" >/dev/null 2>&1 ||
  { echo "gbrun --widescreen-fade 0 failed"; exit 1; }
size=$(identify -format '%w %h' "$dir/wide.png")
[ "$size" = "256 144" ] || { echo "the widescreen picture is $size"; exit 1; }
convert "$dir/wide.png" -crop 160x144+48+0 +repage rgb:"$dir/centre.rgb"
convert "$dir/narrow.png" rgb:"$dir/narrow.rgb"
cmp -s "$dir/centre.rgb" "$dir/narrow.rgb" || { echo "columns 48-207 are not the 160-wide picture"; exit 1; }
column0() { convert "$1" -crop 1x144+0+0 +repage -depth 8 rgb:- | od -An -tu1 -v | tr -s ' ' '\n' | grep -v '^$'; }
column0 "$dir/wide.png" > "$dir/faded.txt"
column0 "$dir/flat.png" > "$dir/flat.txt"
[ "$(wc -l < "$dir/flat.txt")" = 432 ] || { echo "column 0 is not 144 pixels"; exit 1; }
paste "$dir/faded.txt" "$dir/flat.txt" | awk '
  { if ($1 != int($2 * 35 / 100)) { bad++; if (bad <= 3) printf "channel %d: %d, not trunc(0.35 x %d)\n", NR - 1, $1, $2 } }
  $2 != 0 { lit++ }
  END { if (bad) exit 1; if (!lit) { print "column 0 is black throughout"; exit 1 } }' || exit 1
exit 0
