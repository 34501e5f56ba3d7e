#!/bin/bash
# check_standins_test.sh CHECK OBJECTS CXX: stand-ins planted in a
# small build made of the host's real objects, one case each; the check must
# fail exactly where a stand-in sits beside the real code or defines nothing.
# OBJECTS is CMake's ';'-separated list of the host library's objects. The
# small builds lie outside the real one, which the check also runs on.
set -u
check=$1; objects=$2; cxx=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

prefs_object=$(echo "$objects" | tr ';' '\n' | grep '/platform_prefs\.cpp\.o$')
[ -f "$prefs_object" ] || fail "no preferences object among $objects"

# case NAME EXPECTED_STATUS EXPECTED_TEXT SOURCE [TEST_SOURCE]: a build of
# the real preferences object, the planted stand-in (source beside its
# object, as the check looks for it) and, when given, a test's object, linked
# into one program when it links.
run_case() {
  name=$1; want=$2; text=$3; source=$4; test_source=${5:-}
  dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir/platform" "$dir/tests" "$dir/bin"
  cp "$prefs_object" "$dir/platform/platform_prefs.cpp.o"
  printf '%s\n' "$source" > "$dir/platform/planted_standin.cpp"
  "$cxx" -std=c++20 -c -x c++ "$dir/platform/planted_standin.cpp" -o "$dir/platform/planted_standin.cpp.o" ||
    fail "$name: the planted stand-in does not compile"
  objs=("$dir/platform/planted_standin.cpp.o")
  if [ -n "$test_source" ]; then
    printf '%s\n' "$test_source" > "$dir/tests/test_planted.cpp"
    "$cxx" -std=c++20 -c -x c++ "$dir/tests/test_planted.cpp" -o "$dir/tests/test_planted.cpp.o" || fail "$name: test"
    objs+=("$dir/tests/test_planted.cpp.o")
  fi
  printf 'int main() { return 0; }\n' > "$dir/main.cpp"
  "$cxx" -std=c++20 "$dir/main.cpp" "${objs[@]}" -o "$dir/bin/planted" 2>/dev/null || true
  log=$("$check" "$dir" 2>&1)
  status=$?
  [ "$status" = "$want" ] || fail "$name: status $status, want $want; output:
$log"
  echo "$log" | grep -qF -- "$text" || fail "$name: no \"$text\" in:
$log"
  echo "$name: status $status, \"$text\""
}

run_case weak_copy_of_a_built_function 1 "FAIL: save_runtime_preferences of planted_standin.cpp" \
  '__attribute__((weak)) void save_runtime_preferences() {}'
run_case other_signature_of_a_built_function 1 "FAIL: save_runtime_preferences of planted_standin.cpp" \
  '__attribute__((weak)) int save_runtime_preferences(int level) { return level; }'
run_case one_of_two_names_built 1 "FAIL: load_runtime_preferences of planted_standin.cpp" \
  '__attribute__((weak)) void load_runtime_preferences() {}
__attribute__((weak)) int future_switch = 0;'
run_case defines_nothing 1 "FAIL: planted_standin.cpp defines nothing" \
  '// Everything it stood in for is built.'
run_case future_piece 0 "planted: planted_standin.cpp (2)" \
  '__attribute__((weak)) void future_piece(int) {}
__attribute__((weak)) int future_switch = 0;'
run_case overridden_by_a_test 0 "note: test_planted.cpp.o (a test) overrides the stand-in future_piece" \
  '__attribute__((weak)) void future_piece(int) {}' 'void future_piece(int) {}'
echo "every planted stand-in beside real code was caught"
