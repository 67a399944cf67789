#!/usr/bin/env bash
# Checks that test.sh refuses a QIB_TEST_JOBS that is not a whole number of 1 or more, saying so,
# before it installs, builds or runs anything, and hands ctest a valid one. It runs a copy of
# test.sh beside stand-ins for the scripts it calls and for ctest, which only records its -j.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin" "$work/build"
cp "$src/scripts/test.sh" "$work/tree/scripts/"
for s in deps.sh java-home.sh build.sh; do
    echo "echo ran >> '$work/ran'" > "$work/tree/scripts/$s"
done
: > "$work/tree/scripts/test-costs.txt"
cat > "$work/bin/ctest" <<STAND_IN
#!/usr/bin/env bash
while [ \$# -gt 0 ]; do
    if [ "\$1" = -j ]; then echo "\$2" > '$work/jobs'; fi
    shift
done
STAND_IN
chmod +x "$work/bin/ctest"
fail=0
for bad in 0 00 -3 abc 2x " 3" 1.5; do
    rm -f "$work/ran" "$work/jobs"
    if out=$(QIB_TEST_JOBS="$bad" QIB_BUILD_DIR="$work/build" PATH="$work/bin:$PATH" \
        bash "$work/tree/scripts/test.sh" 2>&1); then
        echo "FAIL: QIB_TEST_JOBS='$bad' was taken"
        fail=1
    elif [[ "$out" != *QIB_TEST_JOBS* ]]; then
        echo "FAIL: QIB_TEST_JOBS='$bad' refused without saying why: $out"
        fail=1
    fi
    if [ -e "$work/ran" ] || [ -e "$work/jobs" ]; then
        echo "FAIL: QIB_TEST_JOBS='$bad': something ran before the refusal"
        fail=1
    fi
done
rm -f "$work/jobs"
QIB_TEST_JOBS=3 QIB_BUILD_DIR="$work/build" PATH="$work/bin:$PATH" bash "$work/tree/scripts/test.sh" > /dev/null
if [ "$(cat "$work/jobs" 2> /dev/null)" != 3 ]; then
    echo "FAIL: QIB_TEST_JOBS=3 did not reach ctest"
    fail=1
fi
exit $fail
