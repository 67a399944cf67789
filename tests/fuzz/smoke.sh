#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for 60 s (QIB_FUZZ_SECONDS) from seeds that
# fuzz_seeds writes and the zem test scripts. Not part of CI.
# Before its run, each target runs its seeds alone: when they reach less than half the edges recorded
# in tests/fuzz/seed-coverage, the target no longer gets where its seeds lead (its harness broke, or a
# check in front of the decoder stops every input) and the script fails once every target has run.
# QIB_FUZZ_RECORD=1 records what the seeds reach now instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QIB_FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${QIB_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQIB_FUZZ=ON -DQIB_TESTS=ON -DQIB_BENCH=OFF \
    -DQIB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_all
fuzz="$build/tests/fuzz"
seeds="$fuzz/seeds"
"$fuzz/fuzz_seeds" "$seeds"
# zem: a flags byte (1: template mode) before each test script.
mkdir -p "$seeds/fuzz_zem"
for f in "$root"/zem/tests/scripts/*.js "$root"/zem/tests/scripts/*.tmpl; do
    flag='\000'
    [[ $f == *.tmpl ]] && flag='\001'
    { printf "$flag"; cat "$f"; } >"$seeds/fuzz_zem/$(basename "$f")"
done
# Longest input of each target: larger inputs reach nothing more, only run slower.
declare -A max_len=([fuzz_message_read]=4096 [fuzz_codec_decode]=4096 [fuzz_dir_protocol]=4096
    [fuzz_json]=2048 [fuzz_zem]=4096 [fuzz_properties]=4096 [fuzz_cred_reply]=1024
    [fuzz_ft_server]=8192 [fuzz_login_request]=4096 [fuzz_domain_request]=8192 [fuzz_dirserv]=4096
    [fuzz_ha_standby]=8192 [fuzz_native_pipe]=8192 [fuzz_lpc]=8192 [fuzz_daemon_files]=4096 [fuzz_client_replies]=4096
    [fuzz_known_logins]=4096)
targets=(fuzz_message_read fuzz_codec_decode fuzz_dir_protocol fuzz_json fuzz_zem fuzz_properties
    fuzz_cred_reply fuzz_ft_server fuzz_login_request fuzz_domain_request fuzz_dirserv fuzz_ha_standby
    fuzz_native_pipe fuzz_lpc fuzz_daemon_files fuzz_client_replies fuzz_known_logins)
# QIB_FUZZ_TARGETS="a b" runs only those.
[[ -n ${QIB_FUZZ_TARGETS:-} ]] && read -r -a targets <<<"$QIB_FUZZ_TARGETS"
floors="$root/tests/fuzz/seed-coverage"
record=${QIB_FUZZ_RECORD:-}
declare -A floor=()
if [[ -z $record && -f $floors ]]; then
    while read -r name edges; do
        [[ -z $name || $name == \#* ]] && continue
        floor[$name]=$edges
    done <"$floors"
fi
recorded=()
short=()
for t in "${targets[@]}"; do
    if [[ -d $seeds/$t ]]; then
        cov=$("$fuzz/$t" -runs=0 -max_len="${max_len[$t]}" -rss_limit_mb=2048 "$seeds/$t" 2>&1 |
            sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' | tail -n 1)
        cov=${cov:-0}
        echo "== $t: its seeds reach $cov edges"
        if [[ -n $record ]]; then
            recorded+=("$t $cov")
        elif [[ -n ${floor[$t]:-} ]] && ((cov * 2 < floor[$t])); then
            short+=("$t: its seeds reach $cov edges, ${floor[$t]} when recorded")
        fi
    fi
    corpus="$fuzz/corpus-$t"
    mkdir -p "$corpus"
    extra=()
    [[ -d $seeds/$t ]] && extra=("$seeds/$t")
    echo "== $t ($secs s)"
    "$fuzz/$t" -max_total_time="$secs" -max_len="${max_len[$t]}" -rss_limit_mb=2048 \
        -artifact_prefix="$fuzz/$t-" "$corpus" "${extra[@]}"
done
if [[ -n $record ]]; then
    {
        echo "# Edges each fuzz target's seeds reach (tests/fuzz/smoke.sh, QIB_FUZZ_RECORD=1; clang $(clang --version | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -n 1))."
        printf '%s\n' "${recorded[@]}"
    } >"$floors"
    echo "recorded in $floors"
fi
if ((${#short[@]})); then
    printf 'fuzz: a target reaches far less than its seeds did:\n' >&2
    printf '  %s\n' "${short[@]}" >&2
    exit 1
fi
