#!/usr/bin/env bash
# Builds the named targets in the benchmarks' Release tree:  bench/release-build.sh <target>...
# Every benchmark script builds through it, so the tree is always configured the same way (Release,
# benchmarks and the test tools they drive on, no sanitizer) whichever script ran before. The tree
# is build-release/, or $QIB_BUILD_DIR when set; QIB_JOBS caps the build's jobs. The build's
# progress goes to stderr, so that a benchmark's own output stays alone on stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-release}
QIB_TARGETS="$*" bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DQIB_BENCH=ON -DQIB_TESTS=ON \
    -DQIB_SANITIZE=OFF -DQIB_TSAN=OFF -DQIB_FUZZ=OFF >&2
