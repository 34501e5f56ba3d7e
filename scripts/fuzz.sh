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

status=0
for fuzzer in "$dir"/bin/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  corpus=$dir/fuzz/corpus/$name
  crashes=$dir/fuzz/crashes/$name
  log=$dir/fuzz/$name.log
  mkdir -p "$corpus" "$crashes"
  seeds=$dir/fuzz/seeds/$name
  "$dir/bin/replay_$name" --seeds "$seeds"
  inputs=("$corpus")
  [ -d "tests/fuzz/regress/$name" ] && inputs+=("tests/fuzz/regress/$name")
  # A unit that runs 10 s is a hang to a player. The loaders print a line for
  # every refusal: close_fd_mask keeps that out while the engine still reports.
  options=(-max_total_time="$seconds" -timeout=10 -close_fd_mask=3 -print_final_stats=1
           -artifact_prefix="$crashes/")
  [ -f "tests/fuzz/$name.dict" ] && options+=(-dict="tests/fuzz/$name.dict")
  if "$fuzzer" "${options[@]}" "${inputs[@]}" "$seeds" >"$log" 2>&1; then
    verdict=ok
  else
    verdict="CRASH (see $log, input in $crashes/)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz_$name: ${runs:-?} executions, $verdict"
done
exit $status
