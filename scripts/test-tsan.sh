#!/usr/bin/env bash
# Builds the runtime and directory tests with ThreadSanitizer and runs them (by hand; not part of CI).
# The tree is build-tsan/, or $QIB_BUILD_DIR when set. Reports of every process, the peer's included,
# go to <tree>/tsan/; the run fails when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/java-home.sh"
dir=${QIB_BUILD_DIR:-$root/build-tsan}
jobs=${QIB_JOBS:-3}
cmake -S "$root" -B "$dir" -G Ninja -DQIB_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DQIB_BENCH=OFF >/dev/null
cmake --build "$dir" --target runtime_tests directory_tests qib-net-peer qib-testcred -j "$jobs"
cd "$dir"
# The suites of the two test programs, so that ctest runs only theirs.
suites=$( (runtime/runtime_tests --gtest_list_tests; directory/directory_tests --gtest_list_tests) |
    sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p' | sort -u | paste -sd'|')
rm -rf tsan && mkdir tsan
export TSAN_OPTIONS="second_deadlock_stack=1 log_path=$dir/tsan/report ${TSAN_OPTIONS:-}"
rc=0
ctest -R "^($suites)\." -j "$jobs" --timeout 300 --output-on-failure || rc=$?
if ls tsan/report.* >/dev/null 2>&1; then
    grep -h "^SUMMARY" tsan/report.* | sort | uniq -c
    exit 1
fi
exit $rc
