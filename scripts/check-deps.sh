#!/usr/bin/env bash
# Checks that deps.sh waits, saying so, while another install holds the package lock, gives up once
# its wait has passed, and fails at once on any other failure; and that the benchmark scripts that
# install their comparison programs do it through it. apt-get, dpkg-query, sudo and
# debconf-set-selections are stand-ins on PATH: the stand-in apt-get fails as apt-get does while a
# lock file of the check's own is held, so the machine's packages are never touched; a stand-in cmake
# ends a benchmark script where its build would begin.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
holder=""
cleanup() {
    if [ -n "$holder" ]; then
        kill "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<EOF
#!/usr/bin/env bash
echo "apt-get \$1" >>"$work/calls"
if [ -f "$work/other-failure" ]; then
    echo "E: Unable to locate package \$(cat "$work/other-failure")" >&2
    exit 100
fi
if ! flock -n "$work/lock" true; then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
    exit 100
fi
echo "apt-get \$1 done" >>"$work/calls"
EOF
# Every package missing, or every one installed once the file "installed" is there.
cat >"$work/bin/dpkg-query" <<EOF
#!/usr/bin/env bash
[ -f "$work/installed" ] || exit 1
for a in "\$@"; do
    case "\$a" in -*) ;; *) printf '%s\tinstall ok installed\n' "\$a" ;; esac
done
EOF
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/usr/bin/env bash\necho "debconf $(cat)" >>"%s/calls"\n' "$work" >"$work/bin/debconf-set-selections"
printf '#!/usr/bin/env bash\nexit 3\n' >"$work/bin/cmake"
# An rsync new enough for ft_bench, whatever the machine has.
printf '#!/usr/bin/env bash\necho "  --compress-choice=STR"\n' >"$work/bin/rsync"
chmod +x "$work/bin/"*

# Holds the lock for $1 seconds from another process (the one $holder names), and returns once it is
# held.
hold() {
    (
        exec 8>"$work/lock" >/dev/null 2>&1
        flock 8
        exec sleep "$1"
    ) &
    holder=$!
    for _ in $(seq 100); do
        flock -n "$work/lock" true || return 0
        sleep 0.05
    done
    echo "check-deps: the lock was not taken" >&2
    exit 1
}

failed=0
fail() {
    echo "FAIL $1: exit $rc after ${took} s; calls: $(tr '\n' ',' <"$work/calls" 2>/dev/null); output:" >&2
    echo "$out" >&2
    failed=1
}
# Runs deps.sh (or the script $2 of the tree) with a lock wait of $1 seconds; sets rc, out and took
# (seconds).
deps() {
    rm -f "$work/calls"
    local start=$SECONDS
    rc=0
    out=$(PATH="$work/bin:$PATH" QIB_DEPS_LOCK_WAIT="$1" timeout 120 bash "$src/${2:-scripts/deps.sh}" 2>&1 </dev/null) ||
        rc=$?
    took=$((SECONDS - start))
}

# Held for a few seconds: it waits, says so, and installs once the lock is free.
hold 6
deps 120
if [ "$rc" -ne 0 ] || [ "$took" -lt 4 ] || ! grep -q "waiting for it" <<<"$out" ||
    ! grep -q "lock-frontend" <<<"$out" || [ "$(grep -c done "$work/calls")" -ne 2 ]; then
    fail "a lock held for 6 s"
else
    echo "ok a lock held for 6 s: installed after ${took} s"
fi
wait "$holder" 2>/dev/null || true
holder=""

# Held past the wait: it gives up with apt-get's own failure and says why.
hold 60
deps 4
if [ "$rc" -ne 100 ] || [ "$took" -lt 4 ] || [ "$took" -gt 30 ] || ! grep -q "giving up" <<<"$out" ||
    ! grep -q "Could not get lock" <<<"$out" || grep -q done "$work/calls"; then
    fail "a lock held past the wait"
else
    echo "ok a lock held past the wait: gave up after ${took} s"
fi
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
holder=""

# Any other failure ends it at once: apt-get is called once, and nothing like the lock's wait passes
# (a loaded machine may take seconds for the call itself).
echo no-such-package >"$work/other-failure"
deps 120
if [ "$rc" -ne 100 ] || [ "$took" -gt 60 ] || [ "$(grep -c "^apt-get" "$work/calls")" -ne 1 ] ||
    grep -q "waiting" <<<"$out" || ! grep -q "Unable to locate" <<<"$out"; then
    fail "another failure"
else
    echo "ok another failure ends it at once"
fi
rm -f "$work/other-failure"

# The benchmark scripts' installs wait too, then go on to their build (the stand-in cmake's 3);
# dir_bench's selection that keeps a system slapd from being set up comes before the install.
for script in bench/dir_bench.sh bench/ft_bench.sh; do
    hold 6
    deps 120 "$script"
    if [ "$rc" -ne 3 ] || [ "$took" -lt 4 ] || ! grep -q "waiting for it" <<<"$out" ||
        [ "$(grep -c "install done" "$work/calls")" -ne 1 ]; then
        fail "$script beside a lock held for 6 s"
    elif [ "$script" = bench/dir_bench.sh ] &&
        ! head -1 "$work/calls" | grep -q "^debconf slapd slapd/no_configuration boolean true$"; then
        fail "$script's debconf selection"
    else
        echo "ok $script beside a lock held for 6 s: installed after ${took} s"
    fi
    wait "$holder" 2>/dev/null || true
    holder=""
done

# Nothing missing: apt-get is not run.
touch "$work/installed"
deps 120
if [ "$rc" -ne 0 ] || [ -f "$work/calls" ]; then
    fail "nothing missing"
else
    echo "ok nothing missing runs no apt-get"
fi

exit "$failed"
