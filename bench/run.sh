#!/usr/bin/env bash
# Builds the benchmarks in a Release tree and runs them:  bench/run.sh [codec|tls|zem|java|alertboard]...
# (all five when none is named). Each installs what only it needs: codec compares with msgpack-c
# (libmsgpack-dev), zem with duktape's duk and Lua 5.4 (lua5.4, lua-cjson); tls and java (the
# binding's conversions beside Java serialization, a search walked from Java beside C++, and a script
# expression run from Java beside the core parser, in a VM of its own) need nothing more. The tree is
# build-release/, or $QIB_BUILD_DIR when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then names=(codec tls zem java alertboard); fi
extra=()
for n in "${names[@]}"; do
    case "$n" in
        codec) extra+=(libmsgpack-dev) ;;
        zem) extra+=(duktape lua5.4 lua-cjson) ;;
        tls | java | alertboard) ;;
        *) echo "usage: bench/run.sh [codec|tls|zem|java|alertboard]..." >&2; exit 2 ;;
    esac
done
bash "$root/scripts/deps.sh" "${extra[@]}"
export QIB_BUILD_DIR=${QIB_BUILD_DIR:-$root/build-release}
programs() { case "$1" in java) echo "java_conv_bench java_search_bench java_script_bench" ;; *) echo "${1}_bench" ;; esac; }
targets=()
for n in "${names[@]}"; do targets+=($(programs "$n")); done
bash "$root/bench/release-build.sh" "${targets[@]}"
for n in "${names[@]}"; do
    for one in $(programs "$n"); do
        echo "== $one"
        "$QIB_BUILD_DIR/bench/$one"
    done
done
