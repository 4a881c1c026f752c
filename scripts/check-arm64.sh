#!/usr/bin/env bash
# Builds the client for arm64 (the arm64 preset, in build-arm64), runs its unit tests under
# qemu-user, none of them skipped, and checks the Debian package it makes: for arm64, with arm64
# programs, its Depends computed from the arm64 libraries. The end-to-end cases are not run under
# emulation. scripts/setup.sh test installs what it needs.
# CMAKE_BUILD_PARALLEL_LEVEL, if set, bounds the build's and the tests' jobs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-arm64
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

fail() {
    echo "check-arm64: $*" >&2
    exit 1
}

cd "$root"
command -v qemu-aarch64 >/dev/null || command -v qemu-aarch64-static >/dev/null ||
    fail "no qemu-aarch64 to run the tests with (scripts/setup.sh test installs qemu-user)"
# Warnings as errors, as in CI: the cross compiler may warn where the native one does not.
cmake --preset arm64 -DTICKWHISTLE_WERROR=ON >/dev/null
cmake --build --preset arm64 -j"$jobs"

# A case that skips itself here (one that only knows this machine's system calls, say) would
# pass unseen: the count of skipped cases must be nought.
results=$build/unit-results.xml
rm -f "$results"
ctest --preset arm64 -j"$jobs" --output-junit "$results"
summary=$(tr '\n\t' '  ' <"$results" | grep -o '<testsuite [^>]*>')
grep -q ' skipped="0"' <<<"$summary" || fail "cases were skipped under emulation: $summary"
if grep -q ' tests="0"' <<<"$summary"; then
    fail "no unit tests ran"
fi

rm -f "$build"/tickwhistle_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/tickwhistle_*_arm64.deb)
[ -f "${debs[0]}" ] || fail "cpack made no tickwhistle_*_arm64.deb: $(ls "$build"/*.deb 2>&1)"
deb=${debs[0]}
architecture=$(dpkg-deb -f "$deb" Architecture)
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): Architecture: $architecture; Depends: $depends"
[ "$architecture" = arm64 ] || fail "the package says Architecture: $architecture"
# The package names alone, one a line.
depended=$(sed -e 's/([^)]*)//g' -e 's/[,|]/\n/g' <<<"$depends" | tr -d ' ')
for library in libasound2 libmpg123-0 libstdc++6 libc6; do
    grep -Fqx "$library" <<<"$depended" ||
        fail "Depends does not name $library; were the dependencies computed?"
done
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in tickwhistle tickwhistle-demo-server; do
    machine=$(readelf -h "$unpacked/usr/bin/$program" | sed -n 's/^ *Machine: *//p')
    [ "$machine" = AArch64 ] || fail "the package's $program is for ${machine:-no machine}"
done
echo "check-arm64: passed"
