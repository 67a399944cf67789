#!/usr/bin/env bash
# Configures and builds. Extra arguments go to cmake's configure step, for example -DQIB_SANITIZE=ON.
# The build folder is build/ (build-asan/ when sanitizers are on), or $QIB_BUILD_DIR when set.
# QIB_TARGETS (space-separated) builds only those targets; QIB_JOBS sets the parallel jobs (the
# machine's processors by default).
#
# Compiles go through ccache when it is installed (scripts/deps.sh installs it), into $CCACHE_DIR or
# ccache's own folder ($HOME/.cache/ccache), which every checkout of this user on the machine shares:
# paths under the tree are hashed relative to it and the build folder is left out, so a fresh clone
# at another path finds what another checkout compiled. QIB_CCACHE=off builds without it.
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
# The launcher carries the cache's settings, so a later build by hand (cmake --build) keeps them,
# whatever CCACHE_BASEDIR the caller's environment names.
launcher=""
if [ "${QIB_CCACHE:-on}" != off ] && command -v ccache >/dev/null 2>&1 && ccache -k cache_dir >/dev/null 2>&1; then
    launcher="$(command -v env);CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=1;$(command -v ccache)"
fi
cached=$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
# A build folder of another tree (QIB_BUILD_DIR naming it) is built as it was configured.
home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
if [ $# -eq 0 ] && [ -n "$home" ] && [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$(cd "$root" && pwd -P)" ]; then
    launcher=$cached
fi
launch=()
if [ -n "$launcher" ] || [ -n "$cached" ]; then
    launch=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
fi
# Without arguments a configured folder keeps its cache; ninja configures again by itself when a
# CMake file changed.
if [ $# -gt 0 ] || [ ! -f "$dir/build.ninja" ] || [ "$cached" != "$launcher" ]; then
    echo "build: configuring $dir"
    cmake -S "$root" -B "$dir" -G Ninja ${launch[@]+"${launch[@]}"} "$@" >/dev/null
fi
targets=()
for t in ${QIB_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${QIB_JOBS:-$(nproc)}" ${targets[@]+"${targets[@]}"}
echo "$dir"
