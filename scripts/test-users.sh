#!/usr/bin/env bash
# Test users, groups and the PAM service that the credential tests use. Idempotent; needs root and
# does nothing without it (the tests then skip). Every name starts with qibt.
#   qibt_u1     password qibt-pass-1, primary qibt_g1, also in qibt_g2
#   qibt_u2     password qibt-pass-2, primary qibt_g1, also in qibt_admin
#   qibt_many   password qibt-pass-m, in qibt_m001 .. qibt_m120
#   qibt_orphan primary group id 47110, which has no group entry
#   qibt_exp    password qibt-pass-e, account expired
#   qibt_nopw   no password at all (empty hash)
# PAM services: chkpasswd (the login check's default, made only when missing), qibt-unavail, whose
# modules can check no password, and qibt-nullok, which
# accepts an empty password unless the caller forbids it.
#
# scripts/test-users.sh --remove deletes every qibt user and group and the PAM service files
# (chkpasswd only when this script made it). The lock file below stays: a run waiting on it holds it
# open, and a fresh file at that name would let a later run in beside it.
#
# Runs of it at once (two checkouts' CI on one machine) take turns: each holds the lock
# /run/qibt-test-users.lock for its whole length, and a name another program made meanwhile counts as
# made.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "test-users: not root, test users not created"
    exit 0
fi

# /run is root's alone: no other user can plant the lock file or a link in its place.
lockdir=/run
[ -d "$lockdir" ] || lockdir=/etc
exec 8>>"$lockdir/qibt-test-users.lock"
if ! flock -n 8; then
    echo "test-users: another run of test-users.sh is under way; waiting for it"
    flock 8
fi

if [ "${1:-}" = "--remove" ]; then
    # A test user whose processes still run (a test of another checkout) goes all the same.
    for u in $(getent passwd | cut -d: -f1 | grep '^qibt_' || true); do
        userdel "$u" 2>/dev/null || userdel -f "$u" 2>/dev/null || true
    done
    for g in $(getent group | cut -d: -f1 | grep '^qibt_' || true); do groupdel "$g" 2>/dev/null || true; done
    rm -f /etc/pam.d/qibt-nullok
    rm -f /etc/pam.d/qibt-unavail
    if [ -f /etc/pam.d/chkpasswd ] && grep -q '^# Password check of the qibrane credential helper' /etc/pam.d/chkpasswd; then
        rm -f /etc/pam.d/chkpasswd
    fi
    echo "test-users: removed (the empty lock file $lockdir/qibt-test-users.lock stays)"
    exit 0
elif [ -n "${1:-}" ]; then
    echo "usage: test-users.sh [--remove]" >&2
    exit 2
fi

if ! command -v useradd >/dev/null || ! command -v chpasswd >/dev/null; then
    echo "test-users: useradd/chpasswd missing, test users not created"
    exit 0
fi

# groupadd and useradd end with 9 when the name exists: made by another program since it was looked up.
group() {
    local rc=0
    getent group "$1" >/dev/null && return 0
    groupadd "$1" 2>/dev/null || rc=$?
    if [ "$rc" -ne 0 ] && ! { [ "$rc" -eq 9 ] && getent group "$1" >/dev/null; }; then
        groupadd "$1"
    fi
}
# Makes user $1 with useradd's further arguments; true when it is there now.
add_user() {
    local name=$1 rc=0
    shift
    useradd "$@" "$name" 2>/dev/null || rc=$?
    [ "$rc" -eq 0 ] && return 0
    [ "$rc" -eq 9 ] && getent passwd "$name" >/dev/null && return 0
    useradd "$@" "$name"
}
user() {  # name primary-group password [supplementary groups]
    local name=$1 primary=$2 pass=$3 extra=${4:-}
    if ! getent passwd "$name" >/dev/null; then
        add_user "$name" -M -d "/nonexistent/$name" -s /usr/sbin/nologin -g "$primary" ${extra:+-G "$extra"}
        [ -z "$extra" ] || usermod -g "$primary" -G "$extra" "$name"
    elif [ -n "$extra" ]; then
        usermod -g "$primary" -G "$extra" "$name"
    fi
    echo "$name:$pass" | chpasswd
}

group qibt_g1
group qibt_g2
group qibt_admin
group qibt_staff
user qibt_u1 qibt_g1 qibt-pass-1 qibt_g2
user qibt_u2 qibt_g1 qibt-pass-2 qibt_admin

many=()
for i in $(seq -f '%03g' 1 120); do
    group "qibt_m$i"
    many+=("qibt_m$i")
done
many_list=$(IFS=,; echo "${many[*]}")
if ! getent passwd qibt_many >/dev/null || [ "$(id -G qibt_many | wc -w)" -lt 120 ]; then
    user qibt_many qibt_m001 qibt-pass-m "$many_list"
fi

user qibt_exp qibt_g1 qibt-pass-e
chage -E 0 qibt_exp

# A user whose primary group has no entry: made with a real group, which is then removed.
if ! getent passwd qibt_orphan >/dev/null; then
    getent group qibt_gone >/dev/null || groupadd -g 47110 qibt_gone
    add_user qibt_orphan -M -d /nonexistent/qibt_orphan -s /usr/sbin/nologin -g qibt_gone
    groupdel -f qibt_gone 2>/dev/null || sed -i '/^qibt_gone:/d' /etc/group /etc/gshadow
fi

# A user without a password, for the check that an empty password is never accepted.
if ! getent passwd qibt_nopw >/dev/null; then
    add_user qibt_nopw -M -d /nonexistent/qibt_nopw -s /usr/sbin/nologin -g qibt_g1
fi
usermod -p '' qibt_nopw

# A service that lets an empty password through, unless the caller forbids empty passwords.
cat > /etc/pam.d/qibt-nullok <<'PAM'
# Test service of the qibrane credential tests: empty passwords pass unless the caller forbids them.
auth     required pam_unix.so nullok
account  required pam_unix.so
PAM

# A service whose modules cannot check any password (they fail as on a host error).
cat > /etc/pam.d/qibt-unavail <<'PAM'
# Test service of the qibrane credential tests: no password can be checked.
auth     required pam_exec.so quiet /bin/false
account  required pam_permit.so
PAM

# The default service of the login check.
if [ ! -e /etc/pam.d/chkpasswd ]; then
    mkdir -p /etc/pam.d
    cat > /etc/pam.d/chkpasswd <<'PAM'
# Password check of the qibrane credential helper.
auth     required pam_unix.so
account  required pam_unix.so
PAM
fi
echo "test-users: ready"
