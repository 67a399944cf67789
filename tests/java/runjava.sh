#!/usr/bin/env bash
# runjava.sh <exit status> <expected line ending, or ""> -- <java command...>
# Runs a JVM against the binding and fails on any JNI check warning, a replaced signal handler of the
# VM, a different exit status or a missing expected line.
set -u
want_status=$1
want_line=$2
shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ -n "${QIB_PRELOAD:-}" ]; then
    export LD_PRELOAD=$QIB_PRELOAD${LD_PRELOAD:+:$LD_PRELOAD}
    # The VM owns SIGSEGV, and what it keeps until exit is not a leak of ours.
    export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1
    export TSAN_OPTIONS="suppressions=${QIB_TSAN_SUPP:-}"
fi
timeout 100 "$@" >"$out" 2>&1
status=$?
cat "$out"
fail=0
if grep -E '^(WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method)' "$out" >/dev/null; then
    echo "runjava: JNI check reported a problem"
    fail=1
fi
# The VM's own signal handlers stay: the check reports one the binding replaced.
if grep -E '^Warning: [A-Z0-9]+ handler modified' "$out" >/dev/null; then
    echo "runjava: a signal handler of the VM was replaced"
    fail=1
fi
if [ "$status" != "$want_status" ]; then
    echo "runjava: exit status $status, wanted $want_status"
    fail=1
fi
if [ -n "$want_line" ] && ! awk -v s="$want_line" 'length($0) >= length(s) && substr($0, length($0) - length(s) + 1) == s { f = 1 } END { exit !f }' "$out"; then
    echo "runjava: no line ending in: $want_line"
    fail=1
fi
exit $fail
