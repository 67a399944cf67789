#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for 60 s. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QIB_FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${QIB_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQIB_FUZZ=ON -DQIB_TESTS=ON -DQIB_BENCH=OFF \
    -DQIB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_message_read fuzz_codec_decode
for t in fuzz_message_read fuzz_codec_decode; do
    corpus="$build/tests/fuzz/corpus-$t"
    mkdir -p "$corpus"
    echo "== $t ($secs s)"
    "$build/tests/fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$build/tests/fuzz/$t-" "$corpus"
done
