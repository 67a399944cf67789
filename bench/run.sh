#!/usr/bin/env bash
# Builds the benchmarks in a Release tree and runs them:  bench/run.sh [codec|tls|zem]...  (all three
# when none is named). Each installs what only it needs: codec compares with msgpack-c
# (libmsgpack-dev), zem with duktape's duk and Lua 5.4 (lua5.4, lua-cjson); tls needs nothing more.
# The tree is build-release/, or $QIB_BUILD_DIR when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then names=(codec tls zem); fi
extra=()
for n in "${names[@]}"; do
    case "$n" in
        codec) extra+=(libmsgpack-dev) ;;
        zem) extra+=(duktape lua5.4 lua-cjson) ;;
        tls) ;;
        *) echo "usage: bench/run.sh [codec|tls|zem]..." >&2; exit 2 ;;
    esac
done
bash "$root/scripts/deps.sh" "${extra[@]}"
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-release}
bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DQIB_BENCH=ON -DQIB_TESTS=OFF >/dev/null
for n in "${names[@]}"; do
    echo "== ${n}_bench"
    "$QIB_BUILD_DIR/bench/${n}_bench"
done
