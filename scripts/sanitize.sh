#!/usr/bin/env bash
# Builds the sanitizer builds and runs the tests under them; fails on any failed test and on any
# sanitizer report, also one from a client that an end-to-end case killed.
# Usage: scripts/sanitize.sh [asan|tsan|all]
#   asan: build-asan (ASan+UBSan, g++), the whole test suite.
#   tsan: build-tsan (TSan, g++), the tests whose code runs threads: the metronome's, the click
#         task's and the audio output's unit tests, and the end-to-end cases.
# The end-to-end cases need root, as in scripts/test.sh.
set -euo pipefail

which=${1:-all}
case "$which" in
    asan | tsan | all) ;;
    *)
        echo "usage: $0 [asan|tsan|all]" >&2
        exit 2
        ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

# The unit test programs (tests/unit/<name>.cpp) whose code under test starts threads.
tsan_unit_programs=(metronome_test mixing_output_test sound_recovery_test click_loop_test)

elapsed() {
    local seconds=$(($(date +%s) - $1))
    printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
}

# configure_and_build PRESET DIR: the preset's options in our own build directory, warnings as
# errors as in CI. The sanitizer reports of earlier runs go first: building already runs the
# unit test programs to list their cases.
configure_and_build() {
    local start
    start=$(date +%s)
    cmake --preset "$1" -B "$2" -DTICKWHISTLE_WERROR=ON >/dev/null
    rm -rf "$2/sanitizer-reports"
    mkdir -p "$2/sanitizer-reports"
    cmake --build "$2" -j"$jobs"
    echo "== $1: configured and built in $(elapsed "$start")"
}

# reports_clean DIR: prints every report the programs of the build left and says whether there
# were none.
reports_clean() {
    local reports=("$1"/sanitizer-reports/report.*)
    if [ ! -e "${reports[0]}" ]; then
        return 0
    fi
    for report in "${reports[@]}"; do
        echo "---- $report"
        cat "$report"
    done
    return 1
}

# run_suite NAME DIR CTEST-SELECTION...: runs the selected tests apart from the end-to-end cases
# side by side, then the end-to-end cases one at a time: each plays real-time sound through its
# own PulseAudio, and an instrumented client is slow enough already. Then checks the reports;
# returns non-zero on either kind of failure.
run_suite() {
    local name=$1 dir=$2 start status=0
    shift 2
    start=$(date +%s)
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" -LE e2e "$@" ||
        status=$?
    # The cases that judge the beat or the recording chain to the millisecond (labels sound and
    # timing) are left to the plain build: an instrumented client is too slow to keep the beat,
    # the chain's checks do not run the client at all, and what they exercise runs in the others
    # too.
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j1 -L e2e -LE 'sound|timing' ||
        status=$?
    if ! reports_clean "$dir"; then
        echo "== $name: sanitizer reports above" >&2
        status=1
    fi
    echo "== $name: tests ran in $(elapsed "$start"), $([ $status -eq 0 ] && echo clean || echo FAILED)"
    return $status
}

failed=0

if [ "$which" = asan ] || [ "$which" = all ]; then
    configure_and_build asan-ubsan "$root/build-asan"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite asan-ubsan "$root/build-asan" || failed=1
fi

if [ "$which" = tsan ] || [ "$which" = all ]; then
    build=$root/build-tsan
    configure_and_build tsan "$build"
    # The cases by suite, as the programs list them (a suite's line is the unindented one, its
    # name up to the first dot); CTest names them unit.<suite>.<case>.
    suites=()
    for program in "${tsan_unit_programs[@]}"; do
        while IFS= read -r suite; do
            suites+=("$suite")
        done < <("$build/tests/unit/$program" --gtest_list_tests | sed -n 's/^\([^ .]*\)\..*$/\1/p')
    done
    if [ ${#suites[@]} -eq 0 ]; then
        echo "no unit test suites found in: ${tsan_unit_programs[*]}" >&2
        exit 1
    fi
    selection="^unit\\.($(IFS='|'; echo "${suites[*]}"))\\."
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        run_suite tsan "$build" -R "$selection" || failed=1
fi

exit $failed
