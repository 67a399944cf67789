#!/usr/bin/env bash
# Builds ft_bench and qib-ft-server in a Release tree and runs the file-transfer benchmark beside an
# rsync daemon (3.2 or later):  bench/ft_bench.sh [ft_bench options]  (for example --runs 3 --mb 256).
# Installs the Debian package rsync when it is missing (scripts/deps.sh). The tree is build-release/,
# or $QIB_BUILD_DIR when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Through deps.sh, which waits for another install's package lock.
bash "$root/scripts/deps.sh" rsync
# The like-for-like row chooses rsync's compressor, which older releases cannot.
case "$(rsync --help 2>&1)" in
    *--compress-choice*) ;;
    *) echo "ft_bench: rsync without --compress-choice" >&2; exit 1 ;;
esac
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-release}
bash "$root/bench/release-build.sh" ft_bench qib-ft-server
exec "$QIB_BUILD_DIR/bench/ft_bench" --server "$QIB_BUILD_DIR/tests/tools/qib-ft-server" "$@"
