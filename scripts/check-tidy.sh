#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every .cpp of src/ and tools/ with the compile
# commands of a configured build; fails on any finding.
# Usage: scripts/check-tidy.sh [BUILD_DIR]   (default: build, or TICKWHISTLE_BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${TICKWHISTLE_BUILD_DIR:-$root/build}}
tidy=clang-tidy-14

if ! command -v "$tidy" >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "$tidy is missing: sudo apt-get install -y $tidy" >&2; exit 1; }
    apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$tidy" </dev/null
fi
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: configure first (cmake -S . -B $build)" >&2
    exit 1
fi

cd "$root"
# Listed into a variable first: a failing git inside a process substitution would go unseen and
# leave nothing to check, which would pass.
listed=$(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'tools/*.cpp')
mapfile -t sources < <(while read -r file; do [ -f "$file" ] && echo "$file"; done <<<"$listed")
echo "clang-tidy: ${#sources[@]} files"
if [ ${#sources[@]} -eq 0 ]; then
    echo "clang-tidy: no files to check: is this a git checkout of the project?" >&2
    exit 1
fi
# Each run's count of warnings it generated (mostly in system headers) only buries the findings.
if printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet \
        2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2); then
    echo "clang-tidy: clean"
else
    echo "clang-tidy: findings above" >&2
    exit 1
fi
