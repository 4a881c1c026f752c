#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz, clang++) and runs each for a bounded time; fails on
# any crash, broken invariant, leak or hanging input. The committed seeds are copied first, so
# a run never grows them; what a failing run found is kept in build-fuzz/fuzz-findings/.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 60)
set -euo pipefail

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds-per-target]" >&2
    exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-fuzz
targets=(line_buffer decimal relay mp3)

start=$(date +%s)
cmake --preset fuzz -B "$build" -DTICKWHISTLE_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_targets -j"$(nproc)"
echo "== fuzz targets built in $(($(date +%s) - start)) s"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$build/fuzz-findings
mkdir -p "$findings"

failed=()
for target in "${targets[@]}"; do
    corpus=$work/$target
    mkdir -p "$corpus"
    cp "$root/tests/fuzz/corpus/$target/"* "$corpus/"
    seeds=$(find "$corpus" -type f | wc -l)
    log=$work/$target.log
    began=$(date +%s)
    status=0
    # A single input that takes 10 s is a hang as far as the client is concerned.
    "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$target-" "$corpus" >"$log" 2>&1 ||
        status=$?
    took=$(($(date +%s) - began))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if [ $status -ne 0 ]; then
        failed+=("$target")
        echo "---- fuzz_$target output (last lines)"
        tail -n 60 "$log"
        echo "== fuzz_$target: FAILED (status $status) after ${took} s, ${runs:-?} executions;" \
            "the input is in $findings/"
    else
        echo "== fuzz_$target: clean, ${runs:-?} executions in ${took} s" \
            "(corpus: $seeds seeds, $(find "$corpus" -type f | wc -l) inputs at the end)"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "== findings in: ${failed[*]}" >&2
    exit 1
fi
echo "== all fuzz targets clean"
