#!/usr/bin/env bash
# Runs zem_bench from a Release tree beside its anchors, duktape's duk and Lua 5.4 (with its cjson
# module for the JSON program). The anchors are Debian packages installed here when missing: they are
# needed by this benchmark only, never by the build or the tests. Arguments go to zem_bench (the
# number of runs). The tree is build-rel/, or $QIB_BUILD_DIR when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/java-home.sh"

missing=()
command -v duk >/dev/null 2>&1 || missing+=(duktape)
command -v lua5.4 >/dev/null 2>&1 || missing+=(lua5.4)
lua5.4 -e 'require "cjson"' >/dev/null 2>&1 || missing+=(lua-cjson)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    # The package lists are refreshed only when the install cannot find a package.
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

dir=${QIB_BUILD_DIR:-$root/build-rel}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIB_SANITIZE=OFF >/dev/null
cmake --build "$dir" --target zem_bench -j "$(nproc)"
exec "$dir/bench/zem_bench" "$@"
