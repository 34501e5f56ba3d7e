#!/bin/bash
# bench_translate.sh BUILD_DIR [IMAGE] [JOBS]: time to translate a cartridge
# image and compile the module, as the build does it (a benchmark, not a test).
# Without IMAGE a 1 MiB image is put together from the homebrew game beside
# the checkout: its bank 0 and its switchable banks repeated up to 64 banks.
set -euo pipefail
build=${1:-build}
image=${2:-}
jobs=${3:-8}
root=$(cd "$(dirname "$0")/../.." && pwd)
tool="$build/bin/gbtranslate"
[ -x "$tool" ] || { echo "build gbtranslate first: cmake --build $build --target gbtranslate"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$image" ]; then
  game="${GB_SHARED_DIR:-$root/../shared}/games/aevilia.gbc"
  [ -f "$game" ] || { echo "no image given and $game is absent"; exit 1; }
  image="$work/1mib.gb"
  { cat "$game"; for _ in $(seq 1 10); do tail -c +16385 "$game"; done; } > "$work/long.gb"
  head -c 1048576 "$work/long.gb" > "$image"
fi
size=$(stat -c %s "$image")
funcs=$(( size / 4096 )); [ "$funcs" -ge 1 ] || funcs=1
clangxx=$(command -v clang++ || command -v c++)
start=$(date +%s.%N)
"$tool" --out "$work/module" --image "$image" --function-files "$funcs" --chunk-files 8
mid=$(date +%s.%N)
ls "$work"/module/*.cpp | xargs -P "$jobs" -I{} "$clangxx" -std=c++20 -O2 -fPIE -Wno-unused-label \
  -I"$root" -I"$work/module" -c {} -o {}.o
end=$(date +%s.%N)
printf 'image %s (%d bytes): translate %.1f s, compile %.1f s on %d jobs with %s, total %.1f s\n' \
  "$(basename "$image")" "$size" "$(awk "BEGIN{print $mid - $start}")" "$(awk "BEGIN{print $end - $mid}")" \
  "$jobs" "$(basename "$clangxx")" "$(awk "BEGIN{print $end - $start}")"
