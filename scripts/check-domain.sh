#!/usr/bin/env bash
# Checks docs/domain.md, "A whole domain on one machine", in its order: three trees each start their one
# daemon with run.sh, the first as the domain's primary server (started as run.sh makes it, then
# stopped and started again with the start files asking for agents' calls home and a standby), the
# second as an agent of it (QIB_AGENT_OF), which joins with no call home refused, the third as its
# standby (QIB_STANDBY_OF); the example client logs in to the primary and reads, runs on and copies a file to
# the agent's host; the standby gets the folder the primary replicates. The trees hold only the
# scripts; they install from the build folder $1 (build/ by default), which must have the daemon, the
# stand-ins and the example client. The client's steps need root and the test user qibt_u1
# (scripts/test-users.sh); without them only the starts are checked. QIB_DOMAIN_CHECK_KEEP=1 keeps
# the trees and logs.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
for f in server/qibraned tests/modules/testsrv.so tests/modules/testha.so examples/client; do
    if [ ! -e "$build/$f" ]; then
        echo "check-domain: $build/$f is not built" >&2
        exit 1
    fi
done
work=$(mktemp -d)
chmod 0755 "$work"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do
        for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    if [ -n "${QIB_DOMAIN_CHECK_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap "exit 1" INT TERM

# The stretched bound of a wait for work, as the tests take it (tests/support/waits.h): the base in
# seconds, twice under the sanitizers, times the processors' load (at most 4).
stretch() {
    local cpus load
    cpus=$(nproc)
    load=$(cut -d' ' -f1 /proc/loadavg)
    awk -v b="$1" -v l="$load" -v c="$cpus" -v s="$(grep -qi '^QIB_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && echo 2 || echo 1)" \
        'BEGIN { f = l / c; if (f < 1) f = 1; if (f > 4) f = 4; printf "%d\n", b * s * f }'
}

failed=0
fail() {
    echo "FAIL $1" >&2
    for t in first agent standby; do
        [ -f "$work/$t.log" ] && { echo "--- $t:" >&2; tail -40 "$work/$t.log" >&2; }
    done
    failed=1
}

# A tree named $1 with the scripts run.sh uses.
tree() {
    mkdir -p "$work/$1/scripts"
    cp "$src/scripts/run.sh" "$src/scripts/deps.sh" "$src/scripts/build.sh" "$src/scripts/java-home.sh" "$work/$1/scripts/"
}

# Starts run.sh in tree $1 with the further variables given, its output in $1.log, and waits until its
# daemon is up; false when it is not.
start() {
    local t=$1
    shift
    (cd "$work/$t" && exec env QIB_BUILD_DIR="$build" "$@" bash scripts/run.sh >"$work/$t.log" 2>&1 </dev/null) &
    pids+=($!)
    local end=$((SECONDS + $(stretch 150)))
    while [ $SECONDS -lt $end ]; do
        grep -q -- "--- Qibrane is up and ready ---" "$work/$t.log" 2>/dev/null && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || return 1
        sleep 0.5
    done
    return 1
}

# The bus and file-transfer ports run.sh printed for tree $1.
ports() { sed -n 's/.*message bus on 127\.0\.0\.1:\([0-9]*\), file transfer on 127\.0\.0\.1:\([0-9]*\).*/\1 \2/p' "$work/$1.log" | head -1; }

# Stops the daemon started last, as Ctrl-C does, and waits for its end.
stop_last() {
    local p=${pids[-1]}
    kill -INT "$p" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    unset 'pids[-1]'
}

# Waits up to $2 seconds (stretched) for the command $1 to succeed.
eventually() {
    local end=$((SECONDS + $(stretch "$2")))
    while [ $SECONDS -lt $end ]; do
        eval "$1" && return 0
        sleep 1
    done
    return 1
}

tree first
tree agent
tree standby

# The primary, in docs/domain.md's order: started as run.sh makes it, stopped, given the start files
# with which its stand-in takes agents' calls home and a standby and replicates run/shared to it, and
# started again.
start first || { fail "the primary did not start"; exit 1; }
read -r bus ft <<<"$(ports first)"
stop_last
mkdir -p "$work/first/run/shared"
printf 'module-name: testsrv\ncall-home: on\nmonitor-agents: on\n' >"$work/first/run/startup/server"
printf 'module-name: testha\nha-role: primary\nha-tree: shared\n' >"$work/first/run/startup/ha"
echo "replicated" >"$work/first/run/shared/hello.txt"
mv "$work/first.log" "$work/first-default.log"
start first || { fail "the primary did not start again"; exit 1; }
[ "$(ports first)" = "$bus $ft" ] || fail "the primary's ports changed: $(ports first)"
echo "ok the primary is up on $bus/$ft, then again with its start files"

if start agent QIB_AGENT_OF=../first; then
    read -r abus aft <<<"$(ports agent)"
    if grep -q "^DISCOVER=run.local,127.0.0.1,$bus$" "$work/agent/run/qibrane.conf" &&
        cmp -s "$work/first/run/security/run.local-cert.pem" "$work/agent/run/security/servers/run.local.pem" &&
        grep -q "an agent of run.local" "$work/agent.log"; then
        echo "ok the agent is up on $abus/$aft, calling home to $bus"
    else
        fail "the agent's configuration or certificate"
    fi
    # It joined: the server took its call home and it holds the link, which the server proved.
    if eventually 'grep -q "New connection calling home, agentid = " "$work/first.log" &&
            grep -q "proved it holds the key of domain run.local" "$work/agent.log"' 60; then
        echo "ok the agent joined the domain: its server took its call home"
    else
        fail "the agent did not join the domain"
    fi
else
    fail "the agent did not start"
fi

if start standby QIB_STANDBY_OF=../first; then
    if eventually '[ "$(cat "$work/standby/run/shared/hello.txt" 2>/dev/null)" = replicated ]' 120; then
        echo "ok the standby is up and has the primary's run/shared"
    else
        fail "the standby did not replicate run/shared"
    fi
else
    fail "the standby did not start"
fi

# No call home was refused, so none was made again and again: one link each for the agent and the
# standby, since the primary runs with its start files.
for t in agent standby; do
    [ -f "$work/$t.log" ] || continue
    n=$(grep -c "Connecting to 127.0.0.1:$bus\.\.\." "$work/$t.log" || true)
    if grep -q "refused this agent's call home" "$work/$t.log" || [ "$n" -gt 2 ]; then
        fail "the $t's calls home: $n, refused: $(grep -c "refused this agent's call home" "$work/$t.log" || true)"
    else
        echo "ok the $t called home $n time(s), never refused"
    fi
done

# The example client: logged in to the primary, the agent's host read, run on and copied to.
if [ "$(id -u)" -eq 0 ] && id qibt_u1 >/dev/null 2>&1 && [ -n "${abus:-}" ]; then
    echo hello >"$work/hello.txt"
    chmod 0644 "$work/hello.txt"
    mkdir -m 0777 "$work/dropped"
    out=$("$build/examples/client" qibt_u1 qibt-pass-1 "$bus" "$aft" "$work/hello.txt" "$work/dropped" run.local "$abus" 2>&1) || true
    if grep -q "^logged in to run.local as qibt_u1$" <<<"$out" && grep -q "^list //temp:hostname=127.0.0.1,port=$abus:" <<<"$out" &&
        grep -q "^getVersion " <<<"$out" && [ "$(cat "$work/dropped/hello.txt" 2>/dev/null)" = hello ]; then
        echo "ok the example client reads the agent's host through //temp: and copies a file to it:"
        sed 's/^/    /' <<<"$out"
    else
        fail "the example client against the agent: $out"
    fi
    # An agent serves no domain: logins go to the domain's server.
    out=$("$build/examples/client" qibt_u1 qibt-pass-1 "$abus" "$aft" "$work/hello.txt" "$work/dropped" 2>&1) || true
    if grep -q "^login: error 32 " <<<"$out"; then
        echo "ok a login at the agent is answered 32"
    else
        fail "a login at the agent: $out"
    fi
else
    echo "skip the example client: needs root and the test user qibt_u1"
fi
exit "$failed"
