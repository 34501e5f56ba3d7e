#!/bin/sh
# native_compare_test.sh GBRUN WANT ROM [GBRUN OPTIONS...]: runs ROM with the
# native renderer checked against the dot renderer. WANT "none" passes when
# no frame differs (and, with --hd-check, no HD sub-pixel), "some" when at
# least one frame differs (a program that writes registers inside a transfer).
gbrun=$1; want=$2; rom=$3; shift 3
out=$("$gbrun" --renderer compare "$@" "$rom" 2>/dev/null) || { echo "gbrun failed"; exit 1; }
line=$(printf '%s\n' "$out" | grep '^compare ')
frames=$(printf '%s\n' "$line" | sed -n 's/.* differing_frames=\([0-9]*\) .*/\1/p')
[ -n "$frames" ] || { echo "no compare line in: $out"; exit 1; }
case "$want" in
  none) [ "$frames" = 0 ] || { echo "native differs from dot: $line"; exit 1; } ;;
  some) [ "$frames" != 0 ] || { echo "no difference found: $line"; exit 1; } ;;
esac
hd=$(printf '%s\n' "$out" | grep '^hd_check ')
if [ -n "$hd" ] && ! printf '%s\n' "$hd" | grep -q ' differing_frames=0 '; then
  echo "HD picture differs from the plain one: $hd"; exit 1
fi
exit 0
