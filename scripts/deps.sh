#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, and any package named as an argument (the
# benchmark wrappers in bench/ add the packages of their comparison programs). Idempotent: apt-get
# update runs only when something is missing. While another install holds apt's, dpkg's or debconf's
# lock, it waits for it, saying so, up to QIB_DEPS_LOCK_WAIT seconds (900 by default) at each of its
# steps (debconf's selections when given, the list update, the install): the whole wait can be twice
# it, or three times with selections. QIB_DEPS_DEBCONF holds debconf selections (lines as
# debconf-set-selections reads them) set before an install.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libssl-dev libicu-dev libonig-dev libossp-uuid-dev zlib1g-dev libpam0g-dev
    openjdk-17-jdk-headless libgtest-dev libgmock-dev
    openssl passwd ccache
    "$@"
)

# One query for all: a run with nothing missing stays quick.
declare -A have=()
while IFS=$'\t' read -r name status; do
    if [ "$status" = "install ok installed" ]; then have[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    if [ -z "${have[$p]:-}" ]; then missing+=("$p"); fi
done

lock_wait=${QIB_DEPS_LOCK_WAIT:-900}
case "$lock_wait" in '' | *[!0-9]*) lock_wait=900 ;; esac
errors=""
trap '[ -z "$errors" ] || rm -f "$errors"' EXIT

# Runs the command given. When it fails only because another install holds a lock of apt's, dpkg's
# or debconf's (a machine updating itself, a second checkout installing), tries again every few
# seconds until lock_wait seconds have passed since the first try; any other failure ends it at once.
# apt-get writes only its errors and warnings to stderr: they are held until the try ends.
locked() {
    local deadline=$((SECONDS + lock_wait)) next_note=0 rc
    while :; do
        rc=0
        "$@" 2>"$errors" || rc=$?
        if [ "$rc" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock|is locked by another process' "$errors"; then
            cat "$errors" >&2
            return "$rc"
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            cat "$errors" >&2
            echo "deps: another install still holds the package lock after ${lock_wait} s; giving up" >&2
            return "$rc"
        fi
        if [ "$SECONDS" -ge "$next_note" ]; then
            echo "deps: another install holds the package lock; waiting for it (up to $((deadline - SECONDS)) s more):"
            awk '/^E: |locked by another/ { sub(/^E: /, ""); print "    " $0; if (++n == 2) exit }' "$errors"
            next_note=$((SECONDS + 60))
        fi
        sleep 3
    done
}

if [ ${#missing[@]} -gt 0 ]; then
    echo "deps: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    errors=$(mktemp)
    if [ -n "${QIB_DEPS_DEBCONF:-}" ]; then
        locked $SUDO sh -c 'printf "%s\n" "$1" | debconf-set-selections' sh "$QIB_DEPS_DEBCONF"
    fi
    locked $SUDO apt-get update -qq
    locked $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
