#!/usr/bin/env bash
# Checks that test.sh hands its arguments to ctest (a filter runs only the tests it picks) and that
# without arguments it runs every test. It runs a copy of test.sh, with stand-ins for the scripts it
# calls, on a small CMake project whose tests the real ctest runs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/project"
cp "$src/scripts/test.sh" "$work/tree/scripts/"
for s in deps.sh java-home.sh build.sh; do : > "$work/tree/scripts/$s"; done
: > "$work/tree/scripts/test-costs.txt"
cat > "$work/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.16)
project(filter NONE)
enable_testing()
foreach(t IN ITEMS Config.Reads Config.Refuses Log.Rolls)
    add_test(NAME ${t} COMMAND sh -c ": > ${CMAKE_SOURCE_DIR}/ran.${t}")
endforeach()
PROJECT
fail=0
# Each row: the arguments, then the tests that must have run (every other must not).
while IFS='|' read -r args want; do
    rm -rf "$work/build" "$work/project"/ran.*
    cmake -S "$work/project" -B "$work/build" > /dev/null
    status=0
    # shellcheck disable=SC2086
    out=$(QIB_TEST_JOBS=1 QIB_BUILD_DIR="$work/build" bash "$work/tree/scripts/test.sh" $args 2>&1) || status=$?
    ran=$(cd "$work/project" && ls ran.* 2> /dev/null | sed 's/^ran\.//' | sort | tr '\n' ' ')
    if [ "$status" -ne 0 ] || [ "$ran" != "$want" ]; then
        echo "FAIL (test.sh $args): ran '$ran', not '$want' (status $status): $out"
        fail=1
    fi
done <<'ROWS'
|Config.Reads Config.Refuses Log.Rolls 
-R ^Config\.|Config.Reads Config.Refuses 
-R Rolls|Log.Rolls 
-E Refuses|Config.Reads Log.Rolls 
ROWS
exit "$fail"
