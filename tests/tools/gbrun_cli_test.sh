#!/bin/sh
# gbrun_cli_test.sh GBRUN: bad arguments and unloadable images end with status
# 2 and a one-line message on standard error, never a crash.
gbrun=$1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
failures=0

# A minimal valid 32 KiB image: header checksum over 0x134-0x14C.
head -c 32768 /dev/zero > "$dir/valid.gb"
printf '\347' | dd of="$dir/valid.gb" bs=1 seek=333 conv=notrunc 2>/dev/null  # 0x14D = 0xE7
: > "$dir/empty.gb"
head -c 200 "$dir/valid.gb" > "$dir/short.gb"
head -c 20000 "$dir/valid.gb" > "$dir/cut.gb"
# All bytes FF: the header checksum would be 00, the file says 01.
head -c 32768 /dev/zero | tr '\000' '\377' > "$dir/noise.gb"
printf '\001' | dd of="$dir/noise.gb" bs=1 seek=333 conv=notrunc 2>/dev/null

check() {  # check NAME STATUS PATTERN ARGS...
  name=$1; want=$2; pattern=$3; shift 3
  "$gbrun" "$@" > "$dir/out" 2> "$dir/err"
  status=$?
  if [ "$status" != "$want" ]; then
    echo "$name: status $status, expected $want"; failures=$((failures + 1)); return
  fi
  if [ -n "$pattern" ] && ! head -n 1 "$dir/err" | grep -q -- "$pattern"; then
    echo "$name: message '$(head -n 1 "$dir/err")' lacks '$pattern'"; failures=$((failures + 1))
  fi
}

check "missing file" 2 "cannot open" "$dir/absent.gb"
check "empty file" 2 "is empty" "$dir/empty.gb"
check "shorter than a header" 2 "truncated" "$dir/short.gb"
check "shorter than its header says" 2 "truncated" "$dir/cut.gb"
check "not a cartridge" 2 "not a cartridge" "$dir/noise.gb"
check "no image" 2 "no image" --frames 3
check "unknown option" 2 "unknown option" --speed 3 "$dir/valid.gb"
check "bad model" 2 "--model" --model gba "$dir/valid.gb"
check "bad frame count" 2 "--frames" --frames -4 "$dir/valid.gb"
check "missing value" 2 "needs a value" "$dir/valid.gb" --frames
check "bench with a verdict" 2 "--bench" --bench --expect blargg "$dir/valid.gb"
check "no samples to write" 2 "--no-audio" --no-audio --audio-out "$dir/out.wav" "$dir/valid.gb"
check "unknown exact path" 2 "no exact path is called 'eager_sound'" --exact-paths eager_audio,eager_sound "$dir/valid.gb"
check "named exact paths" 0 "" --exact-paths eager_audio,split_ticks --frames 2 "$dir/valid.gb"
check "two images" 2 "more than one image" "$dir/valid.gb" "$dir/valid.gb"
check "bad renderer" 2 "--renderer" --renderer fast "$dir/valid.gb"
check "HD scale out of range" 2 "--hd-scale" --renderer native --hd-scale 5 "$dir/valid.gb"
check "HD picture of the dot renderer" 2 "need the native renderer" --hd-scale 2 "$dir/valid.gb"
check "HD check of the dot renderer" 2 "need the native renderer" --hd-check "$dir/valid.gb"
check "HD with --diff" 2 "--diff" --diff --renderer native --hd-check "$dir/valid.gb"
check "mods with --diff" 2 "--mods" --diff --mods "$dir" "$dir/valid.gb"
check "tile dump of the dot renderer" 2 "need the native renderer" --tile-dump "$dir/valid.gb"
check "scene of the dot renderer" 2 "need the native renderer" --scene-at 5 "$dir/valid.gb"
check "scene at frame 0" 2 "--scene-at" --renderer native --scene-at 0 "$dir/valid.gb"
check "scene after the run" 1 "no scene was captured" --renderer native --scene-at 9 --frames 5 "$dir/valid.gb"
check "widescreen with --diff" 2 "--diff" --diff --widescreen "$dir/valid.gb"
check "fade past 100" 2 "--widescreen-fade" --widescreen-fade 101 "$dir/valid.gb"
check "finished run without verdict" 0 "" --frames 2 "$dir/valid.gb"
check "frame limit without verdict" 1 "" --frames 2 --expect blargg "$dir/valid.gb"
if ! "$gbrun" --frames 2 --expect blargg "$dir/valid.gb" | tail -n 1 | grep -q "^FAIL frame limit reached (2 frames)"; then
  echo "frame limit: last line is not the FAIL line"; failures=$((failures + 1))
fi
# A player always has sound: the benchmark runs the sound unit unless told not to.
for sound in on off; do
  flag=""; [ $sound = off ] && flag=--no-audio
  if ! "$gbrun" --bench $flag --frames 2 "$dir/valid.gb" | tail -n 1 |
       grep -Eq "^frames=2 cycles=[0-9]+ seconds=[0-9.]+ fps=[0-9.]+ speed=[0-9.]+ sound=$sound\$"; then
    echo "bench ($sound): last line has the wrong form"; failures=$((failures + 1))
  fi
done
if ! "$gbrun" --renderer compare --frames 3 "$dir/valid.gb" | tail -n 1 |
    grep -Eq '^compare frames=[0-9]+ differing_frames=0 differing_pixels=0$'; then
  echo "compare: last line has the wrong form"; failures=$((failures + 1))
fi
if ! "$gbrun" --renderer native --hd-scale 2 --hd-check --frames 3 "$dir/valid.gb" | tail -n 1 |
    grep -Eq '^hd_check frames=[0-9]+ differing_frames=0 differing_subpixels=0$'; then
  echo "hd_check: last line has the wrong form"; failures=$((failures + 1))
fi
# The HD picture is written at its own size: IHDR width and height.
"$gbrun" --renderer native --hd-scale 3 --frames 3 --frame-out "$dir/hd.png" "$dir/valid.gb" > /dev/null
size=$(od -An -tu1 -j16 -N8 "$dir/hd.png" 2>/dev/null | tr -s ' ')
if [ "$size" != " 0 0 1 224 0 0 1 176" ]; then
  echo "HD frame-out: IHDR size bytes '$size', expected 480 x 432"; failures=$((failures + 1))
fi
[ "$failures" = 0 ]
