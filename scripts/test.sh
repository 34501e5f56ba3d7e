#!/bin/bash
# scripts/test.sh [BUILD_DIR]: configure, build and run every test.
# GB_SANITIZE=ON builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${GB_SANITIZE:-OFF}
cmake -S . -B "$dir" -G Ninja -DGB_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 900
