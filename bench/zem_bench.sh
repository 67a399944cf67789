#!/usr/bin/env bash
# Runs zem_bench from a Release tree beside its anchors, duktape's duk and Lua 5.4 (with its cjson
# module for the JSON program), and builds only what it needs. The anchors are Debian packages
# installed here when missing: they are needed by this benchmark only, never by the build or the
# tests. Arguments go to zem_bench (the number of runs, then
# optionally a piece of a program's name to run only that one). The tree is build-release/, as for
# bench/run.sh, or $QIB_BUILD_DIR when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/java-home.sh"

# lua-cjson gives Lua the JSON program's parser and printer.
bash "$root/scripts/deps.sh" duktape lua5.4 lua-cjson

export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-release}
bash "$root/bench/release-build.sh" zem_bench
exec "$QIB_BUILD_DIR/bench/zem_bench" "$@"
