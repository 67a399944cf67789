#!/usr/bin/env bash
# Checks that test.sh runs a failed test once more and lists, in its output and in the build
# folder's retried-tests.txt, exactly the tests that passed only on their second run; that a test
# failing twice fails the run; and that a test's own output saying "Test Failed." is not taken for
# a result. It runs a copy of test.sh, with stand-ins for the scripts it calls, on a small CMake
# project whose tests the real ctest runs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/project"
cp "$src/scripts/test.sh" "$work/tree/scripts/"
for s in deps.sh java-home.sh build.sh; do : > "$work/tree/scripts/$s"; done
: > "$work/tree/scripts/test-costs.txt"
# Each test fails on its first run and passes after when its script says so.
cat > "$work/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.16)
project(retries NONE)
enable_testing()
foreach(t IN ITEMS Once.FailsThenPasses Always.Passes Output.SaysTestFailedAndPasses Twice.Fails Again.FailsThenPasses)
    add_test(NAME ${t} COMMAND sh ${CMAKE_SOURCE_DIR}/run.sh ${t})
endforeach()
PROJECT
cat > "$work/project/run.sh" <<'RUN'
mark="$(dirname "$0")/ran.$1"
first=yes; [ -e "$mark" ] && first=no; : > "$mark"
case "$1" in
    Once.*|Again.*) [ "$first" = no ] ;;
    Always.*) true ;;
    Output.*) printf 'Test Failed.\n1/5 Test: Twice.Fails\nTest Failed.\n' ;;
    Twice.*) [ -e "$(dirname "$0")/twice-passes" ] ;;
esac
RUN
fail=0
for row in fails passes; do
    rm -rf "$work/build" "$work/project"/ran.* "$work/project/twice-passes"
    [ "$row" = passes ] && : > "$work/project/twice-passes"
    cmake -S "$work/project" -B "$work/build" > /dev/null
    status=0
    out=$(QIB_TEST_JOBS=2 QIB_BUILD_DIR="$work/build" bash "$work/tree/scripts/test.sh" 2>&1) || status=$?
    listed=$(cat "$work/build/retried-tests.txt" 2> /dev/null || echo "(no list)")
    want=$(printf 'Again.FailsThenPasses\nOnce.FailsThenPasses')
    if [ "$listed" != "$want" ]; then
        echo "FAIL ($row): the list of tests that needed a second run is '$listed', not '$want'"
        fail=1
    fi
    for t in Again.FailsThenPasses Once.FailsThenPasses; do
        if ! grep -q "^    $t\$" <<< "$out"; then
            echo "FAIL ($row): the output does not list $t"
            fail=1
        fi
    done
    if [ "$row" = fails ] && [ "$status" -eq 0 ]; then
        echo "FAIL: a test that failed twice passed the run"
        fail=1
    elif [ "$row" = passes ] && [ "$status" -ne 0 ]; then
        echo "FAIL: a run whose every test passed by its second run failed ($status): $out"
        fail=1
    fi
done
exit $fail
