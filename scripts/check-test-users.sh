#!/usr/bin/env bash
# Checks that runs of test-users.sh at once (two checkouts' CI on one machine) all end well and make
# every user, group and PAM service, and that --remove then takes out all of them. The runs work in
# a mount namespace of their own on a copy of /etc, so the machine's users are never touched: the
# copy has the test users (made there first when the machine has none) but for a few users, groups
# and a PAM service, which the runs then all find missing at about the same moment. Needs root and
# unshare; ends with 77 (skipped) without them.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! unshare --mount true 2>/dev/null; then
    echo "check-test-users: needs root and mount namespaces; skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a /etc "$work/etc"

# Inside the namespace: the copy stands in for /etc; $runs runs start together, each keeping its exit
# code and output; then what they made is checked, then --remove.
inside=$(cat <<'EOF'
set -u
work=$1 src=$2 runs=$3
mount --bind "$work/etc" /etc || exit 3
if ! getent passwd qibt_many >/dev/null; then
    bash "$src/scripts/test-users.sh" >"$work/out.first" 2>&1 || { echo "FAIL the first run"; cat "$work/out.first"; exit 1; }
fi
gone='^(qibt_u2|qibt_nopw|qibt_staff|qibt_m0[4-5][0-9]|qibt_m060):'
for f in passwd group shadow gshadow; do
    sed -E -i "/$gone/d" "/etc/$f"
done
rm -f /etc/pam.d/qibt-unavail
for i in $(seq "$runs"); do
    (
        rc=0
        bash "$src/scripts/test-users.sh" >"$work/out.$i" 2>&1 || rc=$?
        echo "$rc" >"$work/rc.$i"
    ) &
done
wait
failed=0
for i in $(seq "$runs"); do
    if [ "$(cat "$work/rc.$i")" != 0 ]; then
        echo "FAIL run $i of $runs at once: exit $(cat "$work/rc.$i"); output:"
        cat "$work/out.$i"
        failed=1
    fi
done
missing=""
for u in qibt_u1 qibt_u2 qibt_many qibt_orphan qibt_exp qibt_nopw; do
    getent passwd "$u" >/dev/null || missing="$missing $u"
done
for g in qibt_g1 qibt_g2 qibt_admin qibt_staff qibt_m001 qibt_m060 qibt_m120; do
    getent group "$g" >/dev/null || missing="$missing $g"
done
[ "$(id -G qibt_many 2>/dev/null | wc -w)" -ge 120 ] || missing="$missing qibt_many's-groups"
for f in qibt-nullok qibt-unavail; do [ -f "/etc/pam.d/$f" ] || missing="$missing /etc/pam.d/$f"; done
if [ -n "$missing" ]; then
    echo "FAIL after $runs runs at once, missing:$missing"
    failed=1
fi
[ "$failed" -ne 0 ] || echo "ok $runs runs at once: all ended well, everything made"
bash "$src/scripts/test-users.sh" --remove >"$work/out.remove" 2>&1 || { echo "FAIL --remove"; cat "$work/out.remove"; failed=1; }
left=$( (getent passwd; getent group) | cut -d: -f1 | grep '^qibt_' | tr '\n' ' ' || true)
if [ -n "$left" ] || ls /etc/pam.d/qibt-* >/dev/null 2>&1; then
    echo "FAIL --remove left: $left $(ls /etc/pam.d/qibt-* 2>/dev/null | tr '\n' ' ')"
    failed=1
else
    echo "ok --remove took out every qibt_ user, group and PAM service"
fi
exit "$failed"
EOF
)
rc=0
timeout 600 unshare --mount --propagation private bash -c "$inside" inside "$work" "$src" "$runs" || rc=$?
exit "$rc"
