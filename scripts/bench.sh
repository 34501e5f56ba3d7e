#!/bin/bash
# scripts/bench.sh [BUILD_DIR] [FRAMES] [RUNS]: the speed of the three
# homebrew games as a player runs them: played (Start and A through the game,
# Right held from frame 1,300), on the colour model, interpreted (gbrun_interp)
# and generated (gbrun_<game>), with the sound unit running and without it,
# on one pinned core, median of RUNS runs. The sound unit's share is the part
# of a frame with sound that the frame without sound does not spend.
#
# BENCH_CPU (default 2) names the core; BENCH_TOOL=callgrind counts host
# instructions per frame instead (deterministic, one run, slow), for comparing
# two builds on a busy machine. BENCH_RENDERERS=1 compares the dot and the
# native line renderer instead, both with sound: the native one's gain.
set -euo pipefail
build=${1:-build}
frames=${2:-20000}
runs=${3:-3}
cpu=${BENCH_CPU:-2}
tool=${BENCH_TOOL:-time}
renderers=${BENCH_RENDERERS:-0}
here=$(cd "$(dirname "$0")/.." && pwd)
games=${GB_SHARED_DIR:-$here/../shared}/games

# The played script: the title screens' Start and A, then Right held, A every
# 120 frames and Start every 1,000.
script="F200:S:5,F400:A:5,F600:S:5,F800:A:5,F1000:A:5,F1200:S:5,F1300:R:$((frames > 1300 ? frames - 1300 : 1))"
for ((f = 1400; f < frames; f += 120)); do script+=",F$f:A:5"; done
for ((f = 2000; f < frames; f += 1000)); do script+=",F$f:S:5"; done

pin=()
command -v taskset >/dev/null 2>&1 && pin=(taskset -c "$cpu")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# measure RUNNER IMAGE SOUND_FLAG: frames per second (median), or host
# instructions per frame under callgrind.
measure() {
  local runner=$1 image=$2 flag=$3
  if [ "$tool" = callgrind ]; then
    # valgrind cannot read the generated modules' debug information.
    local copy=$scratch/$(basename "$runner")
    [ -f "$copy" ] || objcopy --strip-debug "$runner" "$copy"
    valgrind --tool=callgrind --callgrind-out-file="$scratch/cg.out" "$copy" --bench --model cgb $flag \
      --frames "$frames" --input "$script" "$image" >/dev/null 2>"$scratch/cg.err"
    awk -v n="$frames" '/^(summary|totals):/ { printf "%.0f\n", $2 / n; exit }' "$scratch/cg.out"
    return
  fi
  local all=()
  for ((r = 0; r < runs; r++)); do
    all+=("$("${pin[@]}" "$runner" --bench --model cgb $flag --frames "$frames" --input "$script" "$image" |
             sed -n 's/.* fps=\([0-9.]*\) .*/\1/p')")
  done
  printf '%s\n' "${all[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

if [ "$tool" = callgrind ]; then
  unit="instructions per frame"
else
  unit="fps, median of $runs"
fi
echo "$frames played frames per run, colour model, $unit"
# Two measurements a row: A, then B, and what B gains or costs against A.
if [ "$renderers" = 1 ]; then
  flag_a="--audio --renderer dot" flag_b="--audio --renderer native"
  printf '%-8s %-12s %14s %14s %12s\n' game build "dot" "native" "native gain"
else
  flag_a="--no-audio" flag_b="--audio"
  printf '%-8s %-12s %14s %14s %12s\n' game build "sound off" "sound on" "sound share"
fi
for entry in tobudx:tobudx.gb aevilia:aevilia.gbc rebound:rebound.gbc; do
  name=${entry%%:*}
  image=$games/${entry#*:}
  [ -f "$image" ] || { echo "$name: skipped, $image is absent"; continue; }
  declare -A with=()
  for build_kind in interpreted:gbrun_interp generated:gbrun_$name; do
    kind=${build_kind%%:*}
    runner=$build/bin/${build_kind#*:}
    [ -x "$runner" ] || { echo "$name $kind: skipped, $runner is absent"; continue; }
    off=$(measure "$runner" "$image" "$flag_a")
    on=$(measure "$runner" "$image" "$flag_b")
    with[$kind]=$on
    # The sound share: what sound adds to a frame; the native gain: how much
    # faster than dot (fewer instructions under callgrind).
    if [ "$renderers" = 1 ] && [ "$tool" = callgrind ]; then
      share=$(awk -v a="$off" -v b="$on" 'BEGIN { printf "%+.1f%%", 100 * (1 - b / a) }')
    elif [ "$renderers" = 1 ]; then
      share=$(awk -v a="$off" -v b="$on" 'BEGIN { printf "%+.1f%%", 100 * (b / a - 1) }')
    elif [ "$tool" = callgrind ]; then
      share=$(awk -v a="$off" -v b="$on" 'BEGIN { printf "%.1f%%", 100 * (b - a) / b }')
    else
      share=$(awk -v a="$off" -v b="$on" 'BEGIN { printf "%.1f%%", 100 * (1 - b / a) }')
    fi
    printf '%-8s %-12s %14s %14s %12s\n' "$name" "$kind" "$off" "$on" "$share"
  done
  if [ "$renderers" != 1 ] && [ -n "${with[interpreted]:-}" ] && [ -n "${with[generated]:-}" ]; then
    if [ "$tool" = callgrind ]; then
      ratio=$(awk -v i="${with[interpreted]}" -v g="${with[generated]}" 'BEGIN { printf "%.2f", i / g }')
    else
      ratio=$(awk -v i="${with[interpreted]}" -v g="${with[generated]}" 'BEGIN { printf "%.2f", g / i }')
    fi
    echo "$name: generated with sound is ${ratio}x the interpreted build with sound"
  fi
  unset with
done
