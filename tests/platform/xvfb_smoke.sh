#!/bin/sh
# xvfb_smoke.sh DRIVER ROM OUTDIR: runs the host driver in a real X window
# under Xvfb for a few seconds, screenshots the screen while it runs and
# checks that a picture appeared and that the driver ended cleanly on quit.
driver=$1; rom=$2; out=$3
command -v xvfb-run >/dev/null 2>&1 || { echo "skipped: xvfb-run is not installed"; exit 77; }
command -v import >/dev/null 2>&1 || { echo "skipped: imagemagick is not installed"; exit 77; }
mkdir -p "$out"
shot="$out/xvfb_smoke.png"
rm -f "$shot"
# Under the address sanitizer Mesa's software driver stays loaded, so leaks
# inside it keep their module name for the suppression file.
preload=""
if ldd "$driver" | grep -q libasan; then
  dri=/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so
  [ -f "$dri" ] && preload=$dri
fi
xvfb-run -a -s "-screen 0 1024x768x24" sh -c "
  SDL_AUDIODRIVER=dummy ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=$preload \
    '$driver' '$rom' --frames 240 --scale 3 &
  pid=\$!
  sleep 2
  import -window root '$shot'
  wait \$pid
" 
status=$?
[ $status -eq 0 ] || { echo "driver ended with status $status"; exit 1; }
[ -f "$shot" ] || { echo "no screenshot taken"; exit 1; }
# The 480x432 window covers about a quarter of the black screen; a window
# that never showed a frame stays black.
lit=$(convert "$shot" -colorspace Gray -format "%[fx:mean>0.1?1:0]" info:)
echo "screenshot $shot, picture shown: $lit"
[ "$lit" = 1 ] || { echo "no picture in the window"; exit 1; }
