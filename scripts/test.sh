#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# With the libraries two benchmarks compare against, so that every benchmark is compiled below.
bash "$root/scripts/deps.sh" libmsgpack-dev libldap-dev
source "$root/scripts/java-home.sh"
if [ -f "$root/scripts/test-users.sh" ]; then
    bash "$root/scripts/test-users.sh"
fi
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-asan}
# The benchmarks are compiled too (never run here), so that one that no longer builds is seen.
bash "$root/scripts/build.sh" -DQIB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQIB_BENCH=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$QIB_BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 300
