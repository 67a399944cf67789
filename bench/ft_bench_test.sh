#!/usr/bin/env bash
# ft_bench stops the qib-ft-server and the rsync daemon it started however it ends: a run that
# fails, and a signal that ends it in the middle.  bench/ft_bench_test.sh
# Builds and installs like bench/ft_bench.sh; the tree is build-release/, or $QIB_BUILD_DIR when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-release}
tmp=$(mktemp -d)
status=0
cleanup() {
    # Whatever a failed case left running is ended here, by the ids it recorded.
    fresh
    while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$tmp/started"
    rm -rf "$tmp"
}
# Starts a case: the ids recorded so far are kept for the clean-up.
fresh() {
    cat "$tmp"/*.pid >>"$tmp/started" 2>/dev/null || true
    rm -f "$tmp"/*.pid
}
trap cleanup EXIT

# The first run builds the tree and installs rsync; ft_bench itself fails for want of a server.
bash "$root/bench/ft_bench.sh" --server /nonexistent --work "$tmp/work0" >/dev/null 2>&1 || true
real_rsync=$(command -v rsync)
mkdir -p "$tmp/bin"
# Stand-ins that record the pid of each server and become it. The failing server serves no
# service, so that every copy through it fails.
cat >"$tmp/bin/rsync" <<EOF
#!/bin/sh
case " \$* " in *" --daemon "*) echo \$\$ >>"$tmp/rsyncd.pid" ;; esac
exec "$real_rsync" "\$@"
EOF
for kind in good failing; do
    extra=""
    [ "$kind" = failing ] && extra="-services NONE"
    cat >"$tmp/bin/$kind-server" <<EOF
#!/bin/sh
echo \$\$ >>"$tmp/ftserver.pid"
exec "$QIB_BUILD_DIR/tests/tools/qib-ft-server" "\$@" $extra
EOF
done
chmod +x "$tmp"/bin/*
export PATH="$tmp/bin:$PATH"

# Waits up to $2 seconds until every pid in file $1 is gone (a zombie nobody reaps counts as gone).
gone() {
    local end=$((SECONDS + $2))
    while [ $SECONDS -lt $end ]; do
        local alive=0
        while read -r p; do
            state=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -c1)
            [ -n "$state" ] && [ "$state" != Z ] && alive=1
        done <"$1"
        [ $alive -eq 0 ] && return 0
        sleep 0.2
    done
    return 1
}

check() {
    local case=$1
    for f in ftserver rsyncd; do
        if [ ! -s "$tmp/$f.pid" ]; then
            echo "FAIL $case: no $f was started"
            status=1
        elif ! gone "$tmp/$f.pid" 10; then
            echo "FAIL $case: the $f is still running after ft_bench ended"
            status=1
        else
            echo "ok   $case: the $f stopped"
        fi
    done
}

bench=("$QIB_BUILD_DIR/bench/ft_bench" --mb 1 --files 10 --delta-mb 1 --runs 1)

# A copy that fails ends ft_bench through its failure path.
fresh
if "${bench[@]}" --server "$tmp/bin/failing-server" --work "$tmp/work1" >"$tmp/out1" 2>&1; then
    echo "FAIL failing run: ft_bench succeeded"
    status=1
fi
grep -q "our copy failed" "$tmp/out1" || { echo "FAIL failing run: unexpected end"; cat "$tmp/out1"; status=1; }
check "failing run"

# A signal in the middle of its work (seeding a big tree) ends it without its own clean-up.
fresh
"${bench[@]}" --mb 512 --server "$tmp/bin/good-server" --work "$tmp/work2" >/dev/null 2>&1 &
pid=$!
end=$((SECONDS + 30))
while { [ ! -s "$tmp/ftserver.pid" ] || [ ! -s "$tmp/rsyncd.pid" ]; } && [ $SECONDS -lt $end ]; do sleep 0.1; done
kill -TERM "$pid"
wait "$pid" || true
check "terminated run"

exit $status
