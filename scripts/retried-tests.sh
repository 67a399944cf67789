#!/usr/bin/env bash
# Prints the tests that failed on a run and then passed on their next run, one name a line, from
# ctest's log of a run made with --repeat (its LastTest.log) less the tests its failed list names.
# A test's own output, between "Output:" and "<end of output>", is never read as a result.
set -euo pipefail
log=$1 failed=${2:-/dev/null}
[ -f "$log" ] || exit 0
awk '
    /^Output:$/ { inside = 1; next }
    /^<end of output>$/ { inside = 0; next }
    inside { next }
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; next }
    /^Test Failed\./ { if (name != "") print name; name = ""; next }
    /^Test Passed\./ { name = "" }
' "$log" | sort -u >"${TMPDIR:-/tmp}/qib-failed-once.$$"
sed -n 's/^[0-9]*://p' "$failed" 2>/dev/null | sort -u >"${TMPDIR:-/tmp}/qib-failed-last.$$" || true
comm -23 "${TMPDIR:-/tmp}/qib-failed-once.$$" "${TMPDIR:-/tmp}/qib-failed-last.$$"
rm -f "${TMPDIR:-/tmp}/qib-failed-once.$$" "${TMPDIR:-/tmp}/qib-failed-last.$$"
