#!/usr/bin/env bash
# Builds dir_bench, qibraned and the bench module in a Release tree and runs the directory search
# benchmark beside slapd:  bench/dir_bench.sh [dir_bench options]  (for example --seconds 10).
# Installs the Debian packages slapd, ldap-utils and libldap-dev when missing (scripts/deps.sh),
# without configuring a slapd of the system's own (the bench runs a temporary one on loopback). The
# tree is build-release/, or $QIB_BUILD_DIR when set; QIB_JOBS caps the build's jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Through deps.sh, which waits for another install's package lock. No debconf questions, and no
# system slapd set up or started.
QIB_DEPS_DEBCONF="slapd slapd/no_configuration boolean true" \
    bash "$root/scripts/deps.sh" slapd ldap-utils libldap-dev
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-release}
bash "$root/bench/release-build.sh" dir_bench
exec "$QIB_BUILD_DIR/bench/dir_bench" "$@"
