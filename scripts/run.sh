#!/usr/bin/env bash
# Builds what the run needs (the daemon, its runtime library, the launcher that the install step
# copies too, and the stand-in for the server's own side), installs into ./run, writes the
# configuration of a primary server there once (free loopback ports; LOCK_USER is the caller when not
# root) and runs qibraned in the foreground. Ctrl-C or SIGTERM stops it. QIB_JOBS sets the build's
# parallel jobs (the machine's processors by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run="$root/run"
build=${QIB_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
# The stand-in is a test module: a build folder configured without tests has no such target.
targets="qibraned qibrane-rt qibpm java_home testsrv"
if [ -f "$build/CMakeCache.txt" ] && grep -qiE '^QIB_TESTS:BOOL=(OFF|0|NO|FALSE|N)$' "$build/CMakeCache.txt"; then
    targets="qibraned qibrane-rt qibpm java_home"
fi
QIB_BUILD_DIR="$build" QIB_TARGETS="$targets" bash "$root/scripts/build.sh"
cmake --install "$build" --prefix "$run" >/dev/null
mkdir -p "$run/startup" "$run/logs"
# Empty: every property at its default, without the daemon warning at each start that none is there.
[ -f "$run/qibrane.properties" ] || : >"$run/qibrane.properties"

standin="$build/tests/modules/testsrv.so"
if [ -f "$standin" ]; then
    install -m 0755 "$standin" "$run/modules/testsrv.so"
    [ -f "$run/startup/server" ] || printf 'module-name: testsrv\n' >"$run/startup/server"
else
    echo "run: $standin not built (tests off); the server will not accept connections" >&2
fi

# A loopback port nothing listens on.
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return
        fi
    done
}

# Shell single quotes around a value, so that the configuration reads back as written.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

conf="$run/qibrane.conf"
if [ ! -f "$conf" ]; then
    dirport=$(free_port)
    ftport=$(free_port)
    while [ "$ftport" = "$dirport" ]; do ftport=$(free_port); done
    {
        echo "INSTALLPATH=$(quote "$run")"
        echo "AUTH=U-local"
        echo "AUTHLOGIN=U-local"
        echo "SERVES=run.local"
        echo "SERVERMODE=primary"
        echo "DIRPORT=$dirport"
        echo "FTPORT=$ftport"
        if [ "$(id -u)" -ne 0 ]; then echo "LOCK_USER=$(quote "$(id -un)")"; fi
    } >"$conf"
fi

ports=$(. "$conf"; echo "$DIRPORT $FTPORT")
echo "qibraned: message bus on 127.0.0.1:${ports% *}, file transfer on 127.0.0.1:${ports#* } ($conf)"
exec "$run/bin/qibraned" -fg -conf "$conf"
