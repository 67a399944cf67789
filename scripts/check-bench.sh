#!/usr/bin/env bash
# Checks that the benchmark scripts run whatever ran before them: each one, run after the others in
# one Release tree, finds every target it builds. The tree is configured for real; cmake's build step
# is a stand-in that only asks ninja whether each target exists (and fails as ninja does when one
# does not), so nothing is compiled and each script ends where its benchmark would start. dpkg-query
# and rsync are stand-ins too: every package counts as installed, so nothing is installed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
real_cmake=$(command -v cmake)

mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<EOF
#!/usr/bin/env bash
if [ "\${1:-}" != --build ]; then exec "$real_cmake" "\$@"; fi
dir=\$2
shift 2
targets=()
named=0
while [ \$# -gt 0 ]; do
    case "\$1" in
        --target | -t) named=1 ;;
        -j | --parallel) named=0; shift ;;
        -*) named=0 ;;
        *) if [ \$named -eq 1 ]; then targets+=("\$1"); fi ;;
    esac
    shift
done
if [ \${#targets[@]} -eq 0 ]; then echo "build all" >>"$work/calls"; exit 0; fi
for t in "\${targets[@]}"; do
    if ninja -C "\$dir" -t query "\$t" >/dev/null 2>&1; then
        echo "built \$t" >>"$work/calls"
    else
        echo "unknown target \$t" >>"$work/calls"
        echo "ninja: error: unknown target '\$t'" >&2
        exit 1
    fi
done
EOF
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
for a in "$@"; do
    case "$a" in -*) ;; *) printf '%s\tinstall ok installed\n' "$a" ;; esac
done
EOF
printf '#!/usr/bin/env bash\necho "  --compress-choice=STR"\n' >"$work/bin/rsync"
chmod +x "$work/bin/"*

failed=0
# Runs the benchmark script $1 (with the arguments after it) in the shared tree; fails when a target
# it builds was unknown there or it never reached its build.
run() {
    local script=$1
    shift
    : >"$work/calls"
    local out
    out=$(cd "$src" && PATH="$work/bin:$PATH" QIB_BUILD_DIR="$work/build-release" QIB_CCACHE=off \
        bash "$script" "$@" 2>&1 </dev/null) || true
    if grep -q "^unknown target" "$work/calls" || ! grep -q "^built\|^build all" "$work/calls"; then
        echo "FAIL $script after the others: $(tr '\n' ' ' <"$work/calls")" >&2
        tail -5 <<<"$out" >&2
        failed=1
    else
        echo "ok $script $*: $(tr '\n' ' ' <"$work/calls")"
    fi
}

# Each script follows each kind of configuration the others leave: the report's order first.
run bench/run.sh
run bench/ft_bench.sh
run bench/dir_bench.sh
run bench/zem_bench.sh
run bench/run.sh java
run bench/zem_bench.sh
exit "$failed"
