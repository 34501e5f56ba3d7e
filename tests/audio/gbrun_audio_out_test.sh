#!/bin/sh
# gbrun_audio_out_test.sh GBRUN ROM: 60 frames with --audio-out give a WAV
# with one stereo frame per 1/44,100 s of the run while the sound unit is
# powered (the test ROM switches it off now and then).
gbrun=$1; rom=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$gbrun" --audio-out "$out/run.wav" --model dmg --frames 60 "$rom" >/dev/null || { echo "gbrun failed"; exit 1; }
size=$(wc -c < "$out/run.wav")
# 4,213,440 cycles: at most 44,300 samples (cycles x 44,100 / 4,194,304).
frames=$(( (size - 44) / 4 ))
if [ $(( (size - 44) % 4 )) -ne 0 ] || [ "$frames" -gt 44300 ] || [ "$frames" -lt 30000 ]; then
  echo "size $size: $frames frames, expected 30,000-44,300 whole frames"; exit 1
fi
if ! head -c 4 "$out/run.wav" | grep -q RIFF; then echo "no RIFF header"; exit 1; fi
# The ROM makes sound: not every data byte is zero.
if [ -z "$(tail -c +45 "$out/run.wav" | tr -d '\000' | head -c 1)" ]; then echo "silent"; exit 1; fi
"$gbrun" --audio-out /nonexistent-folder/x.wav "$rom" 2>"$out/err" && { echo "bad path accepted"; exit 1; }
grep -q "cannot write /nonexistent-folder/x.wav" "$out/err" || { echo "no message: $(cat "$out/err")"; exit 1; }
exit 0
