#!/usr/bin/env bash
# Checks that run.sh refuses, before it installs or builds anything, while a process runs the tree's
# run/bin/qibraned without holding the tree's lock: one started by hand (or a daemon-mode child whose
# watchdog went), one whose run/ was removed or renamed under it or moved out of the tree (also one
# started in run/ with a relative -conf), and one started from a program elsewhere in the tree's run/;
# and that it goes on beside a daemon of a tree nested in this one, and beside another user's program
# named qibraned whose arguments name this tree's run/ (as root). Each case has a tree of its own with
# run.sh and install and build steps that only note that they ran; a copy of sleep plays the daemon,
# or a copy of perl where the daemon's arguments matter. Also that each wrong step of a second tree's
# QIB_AGENT_OF or QIB_STANDBY_OF is refused with its own words before anything is built.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill -9 "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A tree named $1 whose steps note that they ran; the build step ends the run there.
tree() {
    local t="$work/$1"
    mkdir -p "$t/scripts"
    cp "$src/scripts/run.sh" "$t/scripts/run.sh"
    printf 'echo deps >>"%s/steps"\n' "$t" >"$t/scripts/deps.sh"
    printf 'echo build >>"%s/steps"; exit 3\n' "$t" >"$t/scripts/build.sh"
    echo "$t"
}

# Starts the stand-in daemon of tree $1 and waits until it runs the tree's program.
standin() {
    mkdir -p "$1/run/bin"
    cp "$(command -v sleep)" "$1/run/bin/qibraned"
    "$1/run/bin/qibraned" 600 &
    pids+=($!)
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$!/exe" 2>/dev/null)" = "$1/run/bin/qibraned" ] && return
        sleep 0.1
    done
    echo "check-run: the stand-in did not start" >&2
    exit 1
}

# Starts a stand-in daemon as run.sh starts one (program $1, in its install folder $2, with $3 as its
# -conf), and waits until it runs. $4, when given, is the name the program is started by (a path
# relative to $2, as by hand); $5 a user to run it as.
standin_args() {
    mkdir -p "$(dirname "$1")"
    cp "$(command -v perl)" "$1"
    local as=()
    [ -z "${5:-}" ] || as=(setpriv --reuid="$5" --regid="$5" --clear-groups)
    (cd "$2" && exec ${as[@]+"${as[@]}"} "${4:-$1}" -e 'sleep 600' -- -fg -conf "$3") &
    pids+=($!)
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$!/exe" 2>/dev/null)" = "$1" ] && return
        sleep 0.1
    done
    echo "check-run: the stand-in did not start" >&2
    exit 1
}

failed=0
# Runs tree $2's run.sh for case $1; $3 is "refused" (exit 1 naming pid $4, no step ran) or "builds".
expect() {
    local out rc=0
    out=$(QIB_BUILD_DIR="$2/build" timeout 60 bash "$2/scripts/run.sh" 2>&1 </dev/null) || rc=$?
    local steps=""
    if [ -f "$2/steps" ]; then steps=$(tr '\n' ' ' <"$2/steps"); fi
    if [ "$3" = refused ]; then
        if [ "$rc" -ne 1 ] || [ -n "$steps" ] ||
            ! grep -qF "qibraned is already running from this tree (pid $4); stop it first" <<<"$out"; then
            echo "FAIL $1: exit $rc, steps run: ${steps:-none}; output:" >&2
            echo "$out" >&2
            failed=1
            return
        fi
    elif [ "$rc" -ne 3 ] || [ "$steps" != "deps build " ]; then
        echo "FAIL $1: exit $rc, steps run: ${steps:-none}; output:" >&2
        echo "$out" >&2
        failed=1
        return
    fi
    echo "ok $1"
}

t=$(tree quiet)
expect "nothing runs: it installs and builds" "$t" builds

t=$(tree byhand)
standin "$t"
expect "a daemon started by hand" "$t" refused "${pids[-1]}"

t=$(tree removed)
standin "$t"
rm -rf "$t/run"
expect "a daemon whose run/ was removed" "$t" refused "${pids[-1]}"

# Renamed rather than removed: the program runs on under the new name, inside the tree.
t=$(tree renamed)
standin "$t"
mv "$t/run" "$t/run.old"
expect "a daemon whose run/ was renamed" "$t" refused "${pids[-1]}"

# The tree reached through a link: the process's program is named by its physical path.
t=$(tree linked)
standin "$t"
ln -s "$t" "$work/link"
expect "a daemon of a tree reached through a link" "$work/link" refused "${pids[-1]}"

# Moved out of the tree: nothing of it is in the tree but the -conf it was started with.
t=$(tree movedout)
mkdir -p "$t/run/bin"
standin_args "$t/run/bin/qibraned" "$t/run" "$t/run/qibrane.conf"
mv "$t/run" "$work/movedout-run"
expect "a daemon whose run/ was moved out of the tree" "$t" refused "${pids[-1]}"

# A daemon built elsewhere, started by hand in the tree's run/ with a relative -conf.
t=$(tree elsewhere)
mkdir -p "$t/run"
standin_args "$work/elsewhere/bin/qibraned" "$t/run" "qibrane.conf"
expect "a daemon of a program elsewhere working in the tree's run/" "$t" refused "${pids[-1]}"

# Started by hand in run/ with a relative -conf, then run/ moved out of the tree: its configuration,
# found from its working folder, names the tree's run/ as the install.
t=$(tree movedrelative)
mkdir -p "$t/run/bin"
printf "INSTALLPATH='%s'\nAUTH=U-local\n" "$t/run" >"$t/run/qibrane.conf"
standin_args "$t/run/bin/qibraned" "$t/run" "qibrane.conf" "bin/qibraned"
mv "$t/run" "$work/movedrelative-run"
expect "a daemon started in run/ with a relative -conf, run/ then moved out of the tree" "$t" refused "${pids[-1]}"

# A tree inside this one runs a daemon of its own, in its own run/.
t=$(tree outer)
mkdir -p "$t/nested/run/bin"
standin_args "$t/nested/run/bin/qibraned" "$t/nested/run" "$t/nested/run/qibrane.conf"
expect "a daemon of a tree nested in this one" "$t" builds

# Wrong steps of a second tree (QIB_AGENT_OF, QIB_STANDBY_OF): each is refused with its own words
# (exit 2) before anything is installed or built. Runs the run.sh of a fresh tree, or of $2 when
# given, for case $1 with the settings after $3, the words it must say.
cases=0
refuses() {
    local name=$1 t=$2 words=$3
    shift 3
    cases=$((cases + 1))
    [ -n "$t" ] || t=$(tree "second$cases")
    local out rc=0 steps=""
    out=$(env "$@" QIB_BUILD_DIR="$t/build" timeout 60 bash "$t/scripts/run.sh" 2>&1 </dev/null) || rc=$?
    if [ -f "$t/steps" ]; then steps=$(tr '\n' ' ' <"$t/steps"); fi
    if [ "$rc" -ne 2 ] || [ -n "$steps" ] || ! grep -qF "$words" <<<"$out"; then
        echo "FAIL $name: exit $rc, steps run: ${steps:-none}; output:" >&2
        echo "$out" >&2
        failed=1
        return
    fi
    echo "ok $name"
}
# A checkout whose run/qibrane.conf is longer than the daemon's configuration path of 131 characters
# is refused before anything is built; one at the limit builds.
deep_name() {
    local want=$(($1 - ${#work} - 1)) name=""
    while [ $((${#name} + 50)) -lt "$want" ]; do name+="$(printf 'd%.0s' $(seq 49))/"; done
    while [ "${#name}" -lt "$want" ]; do name+="e"; done
    echo "$name"
}
t=$(tree "$(deep_name 115)")
refuses "a checkout one character too deep for the configuration path" "$t" \
    "takes a configuration path of at most 131; move the checkout to a path of at most 114 characters (it is 115 now)"
t=$(tree "$(deep_name 114)")
expect "a checkout as deep as the configuration path allows" "$t" builds

# A tree whose run/ was made as run.sh makes it: $2 its SERVERMODE (empty for an agent), $3 DISCOVER.
made() {
    local t
    t=$(tree "$1")
    mkdir -p "$t/run/security"
    {
        echo "INSTALLPATH='$t/run'"
        [ -n "$2" ] && echo "SERVERMODE=$2"
        [ "$2" = primary ] && echo "SERVES=run.local"
        [ -z "$3" ] || echo "DISCOVER=$3"
        echo "DIRPORT=4711"
        echo "FTPORT=4712"
    } >"$t/run/qibrane.conf"
    [ "$2" != primary ] || echo cert >"$t/run/security/run.local-cert.pem"
    echo "$t"
}
first=$(made first primary "")
agent=$(made agent "" run.local,127.0.0.1,4711)
standby=$(made standby standby/run.local/127.0.0.1/4711 run.local,127.0.0.1,4711)
never=$(tree never)
refuses "an empty QIB_AGENT_OF" "" "QIB_AGENT_OF is empty" QIB_AGENT_OF=
refuses "an empty QIB_STANDBY_OF" "" "QIB_STANDBY_OF is empty" QIB_STANDBY_OF= QIB_AGENT_OF="$first"
refuses "an agent's tree named as the first" "" "$agent is an agent of run.local, not a primary server" \
    QIB_AGENT_OF="$agent"
refuses "a standby's tree named as the first" "" "$standby is the standby of run.local, not a primary server" \
    QIB_STANDBY_OF="$standby"
refuses "a first tree that never started" "" "start run.sh in $never first" QIB_AGENT_OF="$never"
refuses "both roles" "" "give QIB_AGENT_OF or QIB_STANDBY_OF, not both" QIB_AGENT_OF="$first" \
    QIB_STANDBY_OF="$first"
t=$(tree itself)
refuses "this tree as its own first" "$t" "is this tree" QIB_AGENT_OF="$t"

# Another user's program named qibraned, whose arguments name this tree's run/, blocks nothing; the
# tree's own daemon run as another user still counts.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    nobody=$(id -u nobody 2>/dev/null || echo 65534)
    chmod 0755 "$work"
    t=$(tree others)
    mkdir -p "$work/others-bin"
    standin_args "$work/others-bin/qibraned" / "$t/run/qibrane.conf" "" "$nobody"
    expect "another user's program named qibraned naming the tree's run/" "$t" builds
    t=$(tree othersown)
    mkdir -p "$t/run/bin"
    standin_args "$t/run/bin/qibraned" / "$t/run/qibrane.conf" "" "$nobody"
    expect "the tree's own daemon run by another user" "$t" refused "${pids[-1]}"
else
    echo "skip other users' processes: needs root and setpriv"
fi

exit "$failed"
