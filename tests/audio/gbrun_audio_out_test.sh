#!/bin/sh
# gbrun_audio_out_test.sh GBRUN ROM: 60 frames with --audio-out give a WAV
# with one stereo frame per 1/44,100 s of the run, also while the test ROM
# has the sound unit switched off.
gbrun=$1; rom=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$gbrun" --bench --audio-out "$out/run.wav" --model dmg --frames 60 "$rom" >"$out/bench" ||
  { echo "gbrun failed"; exit 1; }
cycles=$(sed -n 's/.* cycles=\([0-9]*\) .*/\1/p' "$out/bench")
[ -n "$cycles" ] || { echo "no cycle count: $(cat "$out/bench")"; exit 1; }
size=$(wc -c < "$out/run.wav")
frames=$(( (size - 44) / 4 ))
expected=$(( cycles * 44100 / 4194304 ))
if [ $(( (size - 44) % 4 )) -ne 0 ] || [ "$frames" -gt $(( expected + 2 )) ] || [ "$frames" -lt $(( expected - 2 )) ]; then
  echo "size $size: $frames frames, expected $expected (+-2) for $cycles cycles"; exit 1
fi
if ! head -c 4 "$out/run.wav" | grep -q RIFF; then echo "no RIFF header"; exit 1; fi
# The ROM makes sound: not every data byte is zero.
if [ -z "$(tail -c +45 "$out/run.wav" | tr -d '\000' | head -c 1)" ]; then echo "silent"; exit 1; fi
"$gbrun" --audio-out /nonexistent-folder/x.wav "$rom" 2>"$out/err" && { echo "bad path accepted"; exit 1; }
grep -q "cannot write /nonexistent-folder/x.wav" "$out/err" || { echo "no message: $(cat "$out/err")"; exit 1; }
exit 0
