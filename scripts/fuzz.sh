#!/bin/bash
# scripts/fuzz.sh BUILD_DIR SECONDS: builds the libFuzzer targets of
# tests/fuzz with clang (BUILD_DIR is configured with GB_FUZZ=ON when new)
# and runs each for SECONDS, starting from its seeds and the inputs kept in
# tests/fuzz/regress/<name>/. A crash leaves its input in
# BUILD_DIR/fuzz/crashes/<name>/ (copy it into regress/<name>/ once mended)
# and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: scripts/fuzz.sh BUILD_DIR SECONDS" >&2
  exit 2
fi
dir=$1
seconds=$2
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DGB_FUZZ=ON -DGB_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target fuzz_targets

# One target: its verdict line goes to $dir/fuzz/<name>.verdict.
run_one() {
  local fuzzer=$1 name=${1##*/fuzz_}
  local corpus=$dir/fuzz/corpus/$name crashes=$dir/fuzz/crashes/$name
  local log=$dir/fuzz/$name.log seeds=$dir/fuzz/seeds/$name
  mkdir -p "$corpus" "$crashes"
  "$dir/bin/replay_$name" --seeds "$seeds" >/dev/null
  local inputs=("$corpus")
  [ -d "tests/fuzz/regress/$name" ] && inputs+=("tests/fuzz/regress/$name")
  # A unit that runs 10 s is a hang to a player. The loaders print a line for
  # every refusal: close_fd_mask keeps that out while the engine still reports.
  local options=(-max_total_time="$seconds" -timeout=10 -close_fd_mask=3 -print_final_stats=1
                 -artifact_prefix="$crashes/")
  [ -f "tests/fuzz/$name.dict" ] && options+=(-dict="tests/fuzz/$name.dict")
  local verdict=ok
  "$fuzzer" "${options[@]}" "${inputs[@]}" "$seeds" >"$log" 2>&1 ||
    verdict="CRASH (see $log, input in $crashes/)"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz_$name: ${runs:-?} executions, $verdict" >"$dir/fuzz/$name.verdict"
}

# The targets run side by side, one per core, so the whole run takes about
# SECONDS per round of cores rather than SECONDS per target.
mkdir -p "$dir/fuzz"
slots=$(nproc)
pids=()
for fuzzer in "$dir"/bin/fuzz_*; do
  rm -f "$dir/fuzz/${fuzzer##*/fuzz_}.verdict"
  run_one "$fuzzer" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$slots" ]; then wait "${pids[0]}" || true; pids=("${pids[@]:1}"); fi
done
wait || true

status=0
for fuzzer in "$dir"/bin/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  verdict_file=$dir/fuzz/$name.verdict
  if [ -f "$verdict_file" ]; then cat "$verdict_file"; else echo "fuzz_$name: did not finish"; status=1; fi
  grep -q CRASH "$verdict_file" 2>/dev/null && status=1
done
exit $status
