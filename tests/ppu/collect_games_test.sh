#!/bin/sh
# collect_games_test.sh GBRUN ROM WIDTH [GBRUN OPTIONS...]: runs ROM with the
# native renderer dumping tiles and capturing frame 200: every tile seen is
# taken (and some are), and the scene of frame 200 is WIDTH x 144 with tiles.
gbrun=$1; rom=$2; width=$3; shift 3
out=$("$gbrun" --renderer native --tile-dump --scene-at 200 --frames 300 "$@" "$rom" 2>/dev/null) ||
  { echo "gbrun failed"; exit 1; }
dump=$(printf '%s\n' "$out" | grep '^tile_dump ')
seen=$(printf '%s\n' "$dump" | sed -n 's/^tile_dump seen=\([0-9]*\) taken=\([0-9]*\)$/\1/p')
taken=$(printf '%s\n' "$dump" | sed -n 's/^tile_dump seen=\([0-9]*\) taken=\([0-9]*\)$/\2/p')
[ -n "$seen" ] && [ "$seen" = "$taken" ] && [ "$seen" -gt 0 ] || { echo "dumps: '$dump'"; exit 1; }
scene=$(printf '%s\n' "$out" | grep '^scene ')
printf '%s\n' "$scene" | grep -Eq "^scene frame=200 width=$width height=144 tiles=[1-9][0-9]*$" ||
  { echo "scene: '$scene'"; exit 1; }
exit 0
