#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test,
# or those its arguments pick: they go to ctest as they are (scripts/test.sh -R 'ConfigFile\.').
set -euo pipefail
[[ "${QIB_TEST_JOBS:-1}" =~ ^[0-9]*[1-9][0-9]*$ ]] || { echo "QIB_TEST_JOBS must be a whole number of 1 or more, not '${QIB_TEST_JOBS}'" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
# With the libraries two benchmarks compare against, so that every benchmark is compiled below.
bash "$root/scripts/deps.sh" libmsgpack-dev libldap-dev
source "$root/scripts/java-home.sh"
if [ -f "$root/scripts/test-users.sh" ]; then
    bash "$root/scripts/test-users.sh"
fi
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-asan}
# The benchmarks are compiled too (never run here), so that one that no longer builds is seen.
bash "$root/scripts/build.sh" -DQIB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQIB_BENCH=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$QIB_BUILD_DIR"
# A fresh build folder knows no test's time yet: ctest is given those of an earlier run, so that it
# starts the longest tests first rather than leave one of them to run alone at the end (it keeps
# the times of its own runs there afterwards).
costs=Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ]; then
    mkdir -p "$(dirname "$costs")"
    cp "$root/scripts/test-costs.txt" "$costs"
fi
# Most tests wait on their daemons more than they compute (on two processors, 38 daemon tests kept
# them a third busy at two at once): twice as many tests as processors run at once, or
# $QIB_TEST_JOBS. Their waits stretch by the machine's load (tests/support/waits.h).
# A test that fails runs once more, so that one slip does not lose the run; a test that passed only
# on its second run is still a fault, at its cause (a race, or a wait that is not the stretched one):
# each is listed at the end and in $QIB_BUILD_DIR/retried-tests.txt. A test that fails twice fails.
status=0
ctest --output-on-failure -j "${QIB_TEST_JOBS:-$(($(nproc) * 2))}" --timeout 300 --repeat until-pass:2 "$@" ||
    status=$?
# The tests ctest's log of the run says failed once (a test's own output, between "Output:" and
# "<end of output>", is never read as a result), less those its list of failures names.
retried() {
    local log=Testing/Temporary/LastTest.log failed=Testing/Temporary/LastTestsFailed.log
    [ -f "$log" ] || return 0
    awk '
        /^Output:$/ { inside = 1; next }
        /^<end of output>$/ { inside = 0; next }
        inside { next }
        /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
        /^Test Failed\./ { if (name != "") print name; name = ""; next }
        /^Test Passed\./ { name = "" }
    ' "$log" | sort -u | comm -23 - <(sed -n 's/^[0-9]*://p' "$failed" 2>/dev/null | sort -u)
}
retried >retried-tests.txt
if [ -s retried-tests.txt ]; then
    echo "Tests that failed once and passed only on their second run (each a fault to mend at its cause):"
    sed 's/^/    /' retried-tests.txt
else
    echo "No test needed a second run."
fi
exit "$status"
