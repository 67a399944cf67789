#!/usr/bin/env bash
# Checks that build.sh compiles through a cache that a fresh clone at another path reuses: two copies
# of the tree at two paths build the same few objects into one empty cache, the first with no ccache
# setting of the caller's, the second with a caller's launcher and a CCACHE_BASEDIR of its own (as a
# developer's shell may have); the second must find every object in the cache. Needs ccache and the
# build's packages; ends with 77 (skipped) without ccache.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v ccache >/dev/null; then
    echo "check-build-cache: ccache is not installed; skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The copies build into their own build/, with the cache on, whatever the caller's run uses.
unset QIB_BUILD_DIR QIB_CCACHE
# Two C++ objects of the core and one C object.
objects="CMakeFiles/qib_core.dir/runtime/coms_trace.cpp.o CMakeFiles/qib_core.dir/runtime/coms_error_text.cpp.o"
objects="$objects tests/e2e/CMakeFiles/qib-killshim.dir/__/support/killshim.c.o"

# A copy of the working tree as a clone has it, at $1.
copy() {
    mkdir -p "$1"
    (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$1" 2>/dev/null) ||
        { echo "check-build-cache: cannot copy the tree" >&2; exit 1; }
}

# The cache's counters: "hits misses".
counts() {
    CCACHE_DIR="$work/cache" ccache --print-stats | awk -F'\t' '
        $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
        $1 == "cache_miss" { m += $2 }
        END { print h + 0, m + 0 }'
}

mkdir -p "$work/cache"
copy "$work/a/tree"
copy "$work/b/elsewhere/tree"
env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER -u CCACHE_BASEDIR -u CCACHE_NOHASHDIR \
    CCACHE_DIR="$work/cache" QIB_TARGETS="$objects" QIB_JOBS=2 \
    bash "$work/a/tree/scripts/build.sh" -DQIB_BENCH=OFF >"$work/a.out" 2>&1 || { cat "$work/a.out"; exit 1; }
read -r hits1 misses1 < <(counts)
CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=/nonexistent \
    CCACHE_DIR="$work/cache" QIB_TARGETS="$objects" QIB_JOBS=2 \
    bash "$work/b/elsewhere/tree/scripts/build.sh" -DQIB_BENCH=OFF >"$work/b.out" 2>&1 || { cat "$work/b.out"; exit 1; }
read -r hits2 misses2 < <(counts)
n=$(wc -w <<<"$objects")
# The caller's launcher also sends the configure step's own trial compiles through ccache: those
# count as compiled, never as found.
echo "first tree: $misses1 compiled, $hits1 from the cache; the second, at another path: $((hits2 - hits1)) from the cache"
if [ "$misses1" -lt "$n" ] || [ "$((hits2 - hits1))" -ne "$n" ]; then
    echo "FAIL: the second tree did not build its $n objects from the cache the first filled"
    exit 1
fi
echo "ok a fresh tree at another path compiles nothing the first compiled"
