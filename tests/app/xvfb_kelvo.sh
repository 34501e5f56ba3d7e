#!/bin/sh
# xvfb_kelvo.sh SCENARIO KELVO ROM OUTDIR: the program in a real X window
# under Xvfb, driven by xdotool as a player would, each run in a fresh
# player's folder (a copy of the program, a manifest naming ROM and an empty
# patch beside it, its own home and working folders).
#   record_replay  keys pressed live are recorded; the recording replayed in
#                  benchmark mode gives byte-identical frame dumps, and a run
#                  without input gives other ones
#   touch          with the on-screen gamepad on, a mouse press held on A
#                  (mouse presses arrive as touches) is an A in the recording,
#                  and a screenshot shows the pad
#   damaged_prefs  a damaged preferences file is reported in one line, its
#                  good lines are kept, and the next setting change (F7, the
#                  next save-state slot) rewrites it whole; that file loads
#                  back to the same settings
#   slots          F5 saves slot 1, F7 selects slot 2, F5 saves it, F8 loads
#                  it back: two slot files and the core's lines, in order
#   menu           the image (a 128 KiB fixture) read from the kelvo.o2r a
#                  first run wrote beside the program; Escape shows the menu
#                  over the whole window, Escape again the game, F1 the
#                  overlay in the top-left corner (screenshots of each)
#   post_filter    with display.post_filter=2 in the preferences the window
#                  shows every second game row darkened to about 0.6
#   smoke          the window shows the picture while the game runs, and
#                  --frames ends the run through the normal shutdown
#   scene          with the native renderer, F9 writes the frame as
#                  mods/scenes/scene_001.json and its six pictures beside the
#                  program; the JSON lists the frame's tiles
set -u
scenario=$1; kelvo=$2; rom=$3; root=$4; out=$4/$1

fail() { echo "FAILED: $*"; exit 1; }

# Under the address sanitizer Mesa's software driver stays loaded, so leaks
# inside it keep their module name for the suppression file.
preload=""
if ldd "$kelvo" | grep -q libasan; then
  dri=/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so
  [ -f "$dri" ] && preload=$dri
fi

# make_folder NAME: a player's folder for one run; prints its path.
make_folder() {
  dir=$out/$1
  mkdir -p "$dir/tools" "$dir/work" "$dir/home/data"
  cp "$kelvo" "$dir/kelvo"
  printf 'PATCHEOF' > "$dir/tools/kc_ti3_vq_v12.ips"
  size=$(stat -c %s "$rom")
  rom_sha=$(sha256sum "$rom" | cut -d' ' -f1)
  patch_sha=$(sha256sum "$dir/tools/kc_ti3_vq_v12.ips" | cut -d' ' -f1)
  cat > "$dir/tools/kc_ti3_vq_v12_patch.json" <<EOF
{
  "schema": "kc-ti3.ips-rom-patch",
  "version": 1,
  "patch_format": "IPS",
  "input_size": $size,
  "input_sha256": "$rom_sha",
  "patch_file": "kc_ti3_vq_v12.ips",
  "patch_sha256": "$patch_sha",
  "patch_record_count": 0,
  "output_size": $size,
  "output_sha256": "$rom_sha"
}
EOF
  echo "$dir"
}

prefs_of() { echo "$1/home/data/hexweave/runtime/runtime_prefs.ini"; }

# run_kelvo DIR ARGS...: runs the program in DIR/work, output in DIR/out.txt
# and DIR/err.txt, in the background when BACKGROUND=1.
run_kelvo() {
  dir=$1; shift
  (cd "$dir/work" && env HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" SDL_AUDIODRIVER=dummy \
     ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$preload" \
     "$dir/kelvo" "$@" > "$dir/out.txt" 2> "$dir/err.txt")
}

# The X part of a scenario runs inside xvfb-run as this same script, with the
# player's folder and the program's arguments after the four above.
if [ "${XVFB_KELVO_INNER:-}" = 1 ]; then
  dir=$5; shift 5
  run_kelvo "$dir" "$@" &
  pid=$!
  win=$(timeout 60 xdotool search --sync --name '^Tolvane - Hexweave') || { kill $pid; fail "no window"; }
  win=$(echo "$win" | head -1)
  xdotool windowfocus --sync "$win"
  # wait_frame N: until the title has counted N frames (it shows every 60th).
  wait_frame() {
    tries=0
    while :; do
      n=$(xdotool getwindowname "$win" 2>/dev/null | sed -n 's/.* Frame \([0-9]*\).*/\1/p')
      [ -n "$n" ] && [ "$n" -ge "$1" ] && return 0
      kill -0 $pid 2>/dev/null || fail "the program ended before frame $1"
      tries=$((tries + 1))
      [ $tries -lt 1200 ] || fail "frame $1 not reached"
      sleep 0.05
    done
  }
  case $scenario in
    record_replay)
      wait_frame 180; xdotool keydown z; sleep 0.3; xdotool keyup z
      wait_frame 360; xdotool keydown Right; sleep 0.5; xdotool keyup Right
      xdotool keydown z; sleep 0.2; xdotool keyup z
      ;;
    touch)
      # A 1280x720 window: the gamepad lies on the black bars beside the picture.
      xdotool windowmove --sync "$win" 0 0 windowsize --sync "$win" 1280 720
      wait_frame 60
      # A's centre is (1182.8, 503.28) on 1280x720.
      xdotool mousemove --window "$win" 1183 503 mousedown 1
      wait_frame 120
      import -window "$win" "$out/shot.png"
      xdotool mouseup 1
      ;;
    damaged_prefs)
      wait_frame 60
      xdotool key F7
      ;;
    menu)
      wait_frame 60
      import -window "$win" "$out/game.png"
      xdotool key Escape
      wait_frame 120
      import -window "$win" "$out/menu.png"
      xdotool key Escape
      wait_frame 180
      import -window "$win" "$out/game_again.png"
      xdotool key F1
      wait_frame 240
      import -window "$win" "$out/overlay.png"
      ;;
    smoke)
      wait_frame 60
      import -window "$win" "$out/shot.png"
      ;;
    slots)
      wait_frame 60
      for key in F5 F7 F5 F8; do
        xdotool key "$key"
        sleep 0.3
      done
      ;;
    post_filter)
      wait_frame 240
      import -window "$win" "$out/shot.png"
      ;;
    scene)
      wait_frame 120
      xdotool key F9
      wait_frame 180
      ;;
  esac
  wait $pid || fail "the program ended with status $?"
  exit 0
fi

for tool in xvfb-run xdotool import convert sha256sum; do
  command -v $tool >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"

# in_x DIR ARGS...: the program under Xvfb with this scenario's input.
in_x() {
  XVFB_KELVO_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$scenario" "$kelvo" "$rom" "$root" "$@" \
    || fail "the run under Xvfb failed (see $1/err.txt)"
}

# pixel FILE X Y: the grey level at (X, Y), or "colour" when it is not grey.
pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info: |
    awk '{ if ($1 == $2 && $2 == $3) print $1; else print "colour" }'
}

case $scenario in
  record_replay)
    live=$(make_folder live)
    in_x "$live" --record-input rec.txt --dump-frames 300,600 --frames 600 "$rom"
    rec=$(cat "$live/work/rec.txt")
    echo "recorded: $rec"
    echo "$rec" | grep -q ':A:' || fail "no A press in the recording"
    echo "$rec" | grep -q ':R:' || fail "no Right press in the recording"
    replay=$(make_folder replay)
    (export HEXWEAVE_BENCHMARK=1; run_kelvo "$replay" --input "$rec" --dump-frames 300,600 --frames 600 "$rom") ||
      fail "the replay failed"
    quiet=$(make_folder quiet)
    (export HEXWEAVE_BENCHMARK=1; run_kelvo "$quiet" --dump-frames 300,600 --frames 600 "$rom") ||
      fail "the run without input failed"
    for n in 00300 00600; do
      cmp "$live/work/screenshot_$n.ppm" "$replay/work/screenshot_$n.ppm" || fail "frame $n differs on replay"
    done
    cmp -s "$live/work/screenshot_00600.ppm" "$quiet/work/screenshot_00600.ppm" &&
      fail "frame 600 without input is the same as the played one"
    grep -q '^\[GBRT\] Saving progress and shutting down...$' "$live/out.txt" || fail "no shutdown line"
    echo "frames 300 and 600 replayed byte for byte; the run without input differs"
    ;;
  touch)
    dir=$(make_folder touch)
    mkdir -p "$(dirname "$(prefs_of "$dir")")"
    # The positions below are those of the 160-wide picture's layout.
    printf 'input.touch_controls=1\ndisplay.widescreen_v2=0\n' > "$(prefs_of "$dir")"
    export SDL_MOUSE_TOUCH_EVENTS=1
    in_x "$dir" --record-input rec.txt --frames 180 "$rom"
    rec=$(cat "$dir/work/rec.txt")
    echo "recorded: $rec"
    echo "$rec" | grep -q '^c[0-9]*:A:[0-9]*$' || fail "the recording is not one A press"
    # Over the black bars: A pressed (white at alpha 0x8C), B and the d-pad
    # centre idle (alpha 0x37), open black beside them.
    a=$(pixel "$out/shot.png" 1183 549)
    b=$(pixel "$out/shot.png" 1075 590)
    dpad=$(pixel "$out/shot.png" 180 540)
    open=$(pixel "$out/shot.png" 100 100)
    echo "screenshot: A $a, B $b, d-pad centre $dpad, open screen $open"
    [ "$a" != colour ] && [ "$a" -ge 136 ] && [ "$a" -le 144 ] || fail "A is not shown pressed"
    [ "$b" != colour ] && [ "$b" -ge 51 ] && [ "$b" -le 59 ] || fail "B is not shown idle"
    [ "$dpad" != colour ] && [ "$dpad" -ge 51 ] && [ "$dpad" -le 59 ] || fail "the d-pad is not shown"
    [ "$open" = 0 ] || fail "the open screen is not black"
    ;;
  damaged_prefs)
    dir=$(make_folder prefs)
    prefs=$(prefs_of "$dir")
    mkdir -p "$(dirname "$prefs")"
    printf 'display.internal_scale=3\nkeyboard.a.0=key:100\n\001\002garbage\377\nsavestate.slot=4294967299\naudio.volume_percent=50\n' > "$prefs"
    in_x "$dir" --frames 120 "$rom"
    line="[SDL] Ignored 2 line(s) of runtime prefs $prefs; the first is line 3: \\x01\\x02garbage"
    grep -qF "$line" "$dir/err.txt" || fail "no message for the damaged lines (err.txt: $(grep Ignored "$dir/err.txt"))"
    [ "$(grep -c 'runtime prefs' "$dir/err.txt")" = 1 ] || fail "more than one line about the file"
    grep -q '^display.internal_scale=3$' "$prefs" || fail "a good line was lost"
    grep -q '^keyboard.a.0=key:100$' "$prefs" || fail "the binding was lost"
    grep -q '^audio.volume_percent=50$' "$prefs" || fail "the volume was lost"
    grep -q '^savestate.slot=1$' "$prefs" || fail "F7 did not move to the next slot and save"
    grep -q 'garbage' "$prefs" && fail "the damaged line was written back"
    [ "$(grep -c '^keyboard\.' "$prefs")" = 36 ] && [ "$(grep -c '^controller\.' "$prefs")" = 36 ] ||
      fail "the file was not rewritten whole"
    # The file the program wrote loads back as it is: the next start says
    # nothing about it, and its next F7 changes only the slot.
    sed 's/^savestate.slot=1$/savestate.slot=2/' "$prefs" > "$out/expected.ini"
    in_x "$dir" --frames 120 "$rom"
    grep -q 'runtime prefs' "$dir/err.txt" && fail "the written file was not read back cleanly"
    cmp "$prefs" "$out/expected.ini" || fail "the written file did not load back to the same settings"
    echo "damaged lines reported once, good lines kept, F7 rewrote the file whole, and it loads back"
    ;;
  slots)
    dir=$(make_folder slots)
    in_x "$dir" --frames 600 "$rom"
    state=$dir/saves/kelvo_coast_ti3_vq_v12.state
    [ -s "${state}1" ] && [ -s "${state}2" ] || fail "no state1 and state2 in $dir/saves"
    [ -e "${state}3" ] && fail "a third slot was written"
    lines=$(grep '^\[GBRT\] \(Saved\|Loaded\) state' "$dir/out.txt")
    echo "$lines"
    [ "$lines" = "[GBRT] Saved state to ${state}1
[GBRT] Saved state to ${state}2
[GBRT] Loaded state from ${state}2" ] || fail "not the save, save, load lines"
    ;;
  scene)
    dir=$(make_folder scene)
    mkdir -p "$(dirname "$(prefs_of "$dir")")"
    echo "display.renderer=1" > "$(prefs_of "$dir")"
    in_x "$dir" --frames 240 "$rom"
    scenes=$dir/mods/scenes
    grep -q "^\[HD\] Cena gravada: $scenes/scene_001 ([1-9][0-9]* tiles)$" "$dir/err.txt" ||
      fail "no scene line (err.txt: $(grep '\[HD\]' "$dir/err.txt"))"
    for suffix in .json _bg.png _obj.png _bg_4x.png _obj_4x.png _bg_grade_4x.png _obj_grade_4x.png; do
      [ -s "$scenes/scene_001$suffix" ] || fail "no scene_001$suffix"
    done
    [ "$(identify -format %wx%h "$scenes/scene_001_bg_4x.png")" = 1024x576 ] || fail "the 4x picture is not 1024x576"
    grep -q '^    {"name": "b_[0-9a-f]\{16\}", "kind": "b", "palette": \[' "$scenes/scene_001.json" ||
      fail "the scene lists no background tile"
    ls "$scenes" | grep -q '\.tmp$' && fail "a stage was left behind"
    echo "F9 wrote scene_001.json and its six pictures"
    ;;
  menu)
    # rgb FILE X Y: "R G B" at (X, Y); brightest FILE W H X Y: the highest
    # grey level (0-255) in that rectangle.
    rgb() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)] %[fx:int(255*p{$2,$3}.g+0.5)] %[fx:int(255*p{$2,$3}.b+0.5)]" info:; }
    brightest() { convert "$1" -crop "${2}x${3}+${4}+${5}" -colorspace Gray -format "%[fx:int(255*maxima+0.5)]" info:; }
    # The checkerboard at scale 5: game pixel (20, 20) is a red square,
    # (28, 20) a green one, (140, 120) red again.
    game_shown() {
      [ "$(rgb "$1" 100 100)" = "255 0 0" ] && [ "$(rgb "$1" 140 100)" = "0 255 0" ] &&
        [ "$(rgb "$1" 700 600)" = "255 0 0" ]
    }
    dir=$(make_folder menu)
    # The positions below are those of the 160-wide picture's layout.
    mkdir -p "$(dirname "$(prefs_of "$dir")")"
    echo "display.widescreen_v2=0" > "$(prefs_of "$dir")"
    (export HEXWEAVE_BENCHMARK=1; run_kelvo "$dir" --frames 10 "$rom") || fail "the first run did not start"
    [ -s "$dir/kelvo.o2r" ] || fail "no kelvo.o2r beside the program"
    in_x "$dir" --frames 300
    grep -q "^\[VFS\] Loaded patched ROM from kelvo.o2r ($(stat -c %s "$rom") bytes).$" "$dir/out.txt" ||
      fail "the image was not read from the archive: $(head -3 "$dir/out.txt")"
    for shot in game menu game_again overlay; do
      [ "$(identify -format '%w %h' "$out/$shot.png")" = "800 720" ] || fail "$shot.png is not the 800x720 window"
    done
    game_shown "$out/game.png" || fail "the game is not shown at first: $(rgb "$out/game.png" 100 100)"
    # The menu covers the window: dark where the squares were, text at the top.
    for at in "600 60" "700 395" "600 360" "780 700" "400 680"; do
      set -- $(rgb "$out/menu.png" $at)
      [ "$1" -lt 60 ] && [ "$2" -lt 60 ] && [ "$3" -lt 60 ] || fail "the menu does not cover ($at): $*"
    done
    [ "$(brightest "$out/menu.png" 300 24 18 14)" -ge 200 ] || fail "no heading text at the top of the menu"
    game_shown "$out/game_again.png" || fail "Escape again did not bring the game back"
    # The overlay: a dim box with text in the top-left corner, the rest the game.
    set -- $(rgb "$out/overlay.png" 14 14)
    [ "$1" -ge 130 ] && [ "$1" -le 210 ] && [ "$2" -lt 40 ] || fail "no dim box over the top-left red square: $*"
    [ "$(brightest "$out/overlay.png" 200 20 16 14)" -ge 220 ] || fail "no text in the overlay"
    [ "$(rgb "$out/overlay.png" 700 600)" = "255 0 0" ] || fail "the overlay reaches the far corner"
    echo "archive read; menu over the window, game back, overlay in the top-left corner (screenshots in $out)"
    ;;
  post_filter)
    # row_ratio SHOT: the median, over the columns of an 800x720 window (each
    # game row shown as five window rows), of the middle window row of an odd
    # game row against that of the even game row above it, and how many
    # pixel pairs it was taken over. Where the two game rows hold the same
    # colour (most of a game picture) the ratio is 1 without a filter and 0.6
    # with the scanlines.
    row_ratio() {
      size=$(identify -format '%w %h' "$1")
      [ "$size" = "800 720" ] || fail "the window is $size, not 800 720"
      convert "$1" -depth 8 rgb:- | od -An -tu1 -v -w2400 | awk '
        (NR - 1) % 5 == 2 {
          row = int((NR - 1) / 5)
          for (x = 0; x < 800; x++) {
            v = $(3 * x + 1) + $(3 * x + 2) + $(3 * x + 3)
            if (row % 2 == 0) { even[x] = v; continue }
            if (even[x] >= 60) printf "%.4f\n", v / even[x]
          }
        }' | sort -n | awk '{ r[NR] = $1 } END { if (NR < 1000) print "none 0"; else print r[int(NR / 2) + 1], NR }'
    }
    # The 160-wide picture, five window rows a game row.
    plain=$(make_folder plain)
    mkdir -p "$(dirname "$(prefs_of "$plain")")"
    echo "display.widescreen_v2=0" > "$(prefs_of "$plain")"
    in_x "$plain" --frames 300 "$rom"
    mv "$out/shot.png" "$out/plain.png"
    dir=$(make_folder post_filter)
    mkdir -p "$(dirname "$(prefs_of "$dir")")"
    printf 'display.post_filter=2\ndisplay.widescreen_v2=0\n' > "$(prefs_of "$dir")"
    in_x "$dir" --frames 300 "$rom"
    without=$(row_ratio "$out/plain.png")
    with=$(row_ratio "$out/shot.png")
    echo "median odd/even row ratio and pixel pairs: without the filter $without, with it $with"
    in_range() { awk -v m="${1% *}" -v lo="$2" -v hi="$3" 'BEGIN { exit !(m != "none" && m >= lo && m <= hi) }'; }
    in_range "$without" 0.95 1.05 || fail "without the filter odd and even rows are not alike"
    in_range "$with" 0.55 0.65 || fail "with the filter odd rows are not about 0.6 of the even ones"
    ;;
  smoke)
    dir=$(make_folder smoke)
    in_x "$dir" --frames 240 "$rom"
    # A window that never showed a frame stays black.
    lit=$(convert "$out/shot.png" -colorspace Gray -format "%[fx:mean>0.1?1:0]" info:)
    echo "screenshot $out/shot.png, picture shown: $lit"
    [ "$lit" = 1 ] || fail "no picture in the window"
    grep -q '^\[GBRT\] Saving progress and shutting down...$' "$dir/out.txt" || fail "no shutdown line"
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac
