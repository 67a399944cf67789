#!/usr/bin/env bash
# Configures and builds. Extra arguments go to cmake's configure step, for example -DQIB_SANITIZE=ON.
# The build folder is build/ (build-asan/ when sanitizers are on), or $QIB_BUILD_DIR when set.
# QIB_TARGETS (space-separated) builds only those targets; QIB_JOBS sets the parallel jobs (the
# machine's processors by default).
set -euo pipefail
source "$(dirname "$0")/java-home.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QIB_BUILD_DIR:-}
if [ -z "$dir" ]; then
    dir="$root/build"
    for a in "$@"; do
        if [ "$a" = "-DQIB_SANITIZE=ON" ]; then dir="$root/build-asan"; fi
    done
fi
# Without arguments a configured folder keeps its cache; ninja configures again by itself when a
# CMake file changed.
if [ $# -gt 0 ] || [ ! -f "$dir/build.ninja" ]; then
    echo "build: configuring $dir"
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
fi
targets=()
for t in ${QIB_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${QIB_JOBS:-$(nproc)}" ${targets[@]+"${targets[@]}"}
echo "$dir"
