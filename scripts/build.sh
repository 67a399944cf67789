#!/usr/bin/env bash
# Configures and builds. Extra arguments go to cmake's configure step, for example -DQIB_SANITIZE=ON.
# The build folder is build/ (build-asan/ when sanitizers are on), or $QIB_BUILD_DIR when set.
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
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
