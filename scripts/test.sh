#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the unit and end-to-end tests, the
# package check, the arm64 build (its unit tests under emulation and its package), the sanitizer
# suites, the fuzz targets, the benchmark's short form and the format and tidy checks. `--quick`
# runs the unit and end-to-end tests only, and of the cases that judge time a few.
# The end-to-end tests start their own PulseAudio and network namespace each; they need root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TICKWHISTLE_BUILD_DIR:-$root/build}

usage() {
    cat <<EOF
Usage: scripts/test.sh [--quick]
Installs what is missing, builds, and runs every test: the unit and end-to-end tests, the
package check, the sanitizer suites, the fuzz targets, the benchmark's short form and the
format and tidy checks. Needs root (the end-to-end tests make network namespaces).
  --quick   the unit and end-to-end tests only, and of the cases that judge the beat to the
            millisecond one of each kind per sound route (a few minutes; the full run has all)
  --help    this text
The build directory is \$TICKWHISTLE_BUILD_DIR, or build/ in the checkout.
EOF
}

quick=false
if [ $# -gt 1 ]; then
    usage >&2
    exit 2
fi
case "${1:-}" in
    "") ;;
    --quick) quick=true ;;
    --help | -h)
        usage
        exit 0
        ;;
    *)
        echo "scripts/test.sh: unknown argument '$1'" >&2
        usage >&2
        exit 2
        ;;
esac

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

cores=$(nproc)
results=$build/test-results
rm -rf "$results"
mkdir -p "$results"

# tests LABEL-SELECTION JOBS NAME [CTEST-OPTION...]: one ctest run, its results kept for the
# summary and its output in $results/NAME.log.
tests() {
    local jobs=$2 name=$3 selection
    read -r -a selection <<<"$1"
    shift 3
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" \
        --output-junit "$results/$name.xml" "${selection[@]}" "$@" | tee "$results/$name.log"
}

# second_runs NAME: the tests of the stage NAME that failed a run and passed the next, each named
# once. A case that judges the beat to the millisecond on a machine that also runs its own sound
# servers still meets a host's pause now and then that its own checks cannot tell from the
# client's (a click after a stall settled a few ms off, a first click a graph cycle late), so the
# full run gives each a second run rather than let one such pause block a change; a test that
# fails both fails.
second_runs() {
    local log=$results/$1.log
    [ -f "$log" ] || return 0
    grep -oE 'Test +#[0-9]+: [^ ]+ \.+\*\*\*Failed' "$log" | awk '{print $3}' | sort -u |
        while read -r name; do
            if grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$log"; then
                echo "passed on its second run: $name"
            fi
        done
}

# The cases that judge time to the millisecond (label timing) do not share the machine with the
# rest of the suite: first everything else side by side, then those on their own, one at a time:
# side by side, even four on eight cores, they disturb one another (PipeWire's graphs of 256
# frames skipped in every try, clicks after a stall settled a millisecond or two off), which
# alone they do not. The full run, the gate every change passes, runs all of them, some 22
# minutes; the quick run keeps one of each kind per route (label quick, tests/e2e/cases), a few
# minutes. Outside this script a ctest run keeps them to one at a time
# (tests/e2e/CMakeLists.txt).
timing_jobs=${TICKWHISTLE_TIMING_JOBS:-1}
all_tests() {
    local status=0
    if $quick; then
        tests "-LE timing" "$cores" parallel || status=1
        TICKWHISTLE_E2E_TIMING_STAGE=1 tests "-L ^timing$ -L ^quick$" "$timing_jobs" timing ||
            status=1
        echo "The quick run left out $(ctest --test-dir "$build" -N -L '^timing$' -LE '^quick$' |
            grep -c 'Test *#') of the cases that judge time; the full run has them."
    else
        # Beside a full machine, a unit test whose retries follow the process's processor time
        # (the output's backoff) can be held past its bounds too.
        tests "-LE timing" "$cores" parallel --repeat until-pass:2 || status=1
        second_runs parallel
        TICKWHISTLE_E2E_TIMING_STAGE=1 tests "-L timing" "$timing_jobs" timing \
            --repeat until-pass:2 || status=1
        second_runs timing
    fi
    return $status
}

if $quick; then
    step "unit and end-to-end tests" all_tests
else
    cmake -S "$root" -B "$build" -DTICKWHISTLE_PACKAGE_TEST=ON >/dev/null
    cmake --build "$build" -j"$cores"
    step "unit, end-to-end and package tests" all_tests
    step "arm64 build, its unit tests under qemu-user and its package" \
        "$root/scripts/check-arm64.sh"
    step "sanitizer suites" "$root/scripts/sanitize.sh" all
    step "fuzz targets" "$root/scripts/fuzz.sh" 60
    step "benchmark, short form" "$root/bench/run.sh" --short
    step "format check" "$root/scripts/check-format.sh"
    step "tidy check" "$root/scripts/check-tidy.sh" "$build"
fi

# Every test's outcome counted, and each skip with its one line of why: a skip is no pass.
python3 "$root/scripts/test-summary.py" "$results"/*.xml || true

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All test steps passed."
