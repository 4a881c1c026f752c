#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the unit and end-to-end tests, the
# package check, the arm64 build (its unit tests under emulation and its package), the sanitizer
# suites, the fuzz targets, the benchmark's short form and the format and tidy checks. `--quick`
# runs the unit and end-to-end tests only.
# The end-to-end tests start their own PulseAudio and network namespace each; they need root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TICKWHISTLE_BUILD_DIR:-$root/build}
quick=false
[ "${1:-}" = --quick ] && quick=true

"$root/scripts/setup.sh" test

failed=()
step() {
    local name=$1 start=$SECONDS
    shift
    echo "==== $name"
    if "$@"; then
        echo "==== $name: passed in $((SECONDS - start)) s"
    else
        echo "==== $name: FAILED after $((SECONDS - start)) s"
        failed+=("$name")
    fi
}

if $quick; then
    step "unit and end-to-end tests" ctest --test-dir "$build" --output-on-failure \
        --no-tests=error -j"$(nproc)"
else
    cmake -S "$root" -B "$build" -DTICKWHISTLE_PACKAGE_TEST=ON >/dev/null
    cmake --build "$build" -j"$(nproc)"
    step "unit, end-to-end and package tests" ctest --test-dir "$build" --output-on-failure \
        --no-tests=error -j"$(nproc)"
    step "arm64 build, its unit tests under qemu-user and its package" \
        "$root/scripts/check-arm64.sh"
    step "sanitizer suites" "$root/scripts/sanitize.sh" all
    step "fuzz targets" "$root/scripts/fuzz.sh" 60
    step "benchmark, short form" "$root/bench/run.sh" --short
    step "format check" "$root/scripts/check-format.sh"
    step "tidy check" "$root/scripts/check-tidy.sh" "$build"
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All test steps passed."
