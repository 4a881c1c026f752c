#!/usr/bin/env bash
# Checks that every .h and .cpp of ours is formatted as .clang-format says; changes nothing.
# To mend a file: clang-format -i FILE
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
format=clang-format

if ! command -v "$format" >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "$format is missing: sudo apt-get install -y $format" >&2; exit 1; }
    apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$format" </dev/null
fi

cd "$root"
# Listed into a variable first: a failing git inside a process substitution would go unseen and
# leave nothing to check, which would pass.
listed=$(git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp')
mapfile -t sources < <(while read -r file; do [ -f "$file" ] && echo "$file"; done <<<"$listed")
echo "clang-format: ${#sources[@]} files"
if [ ${#sources[@]} -eq 0 ]; then
    echo "clang-format: no files to check: is this a git checkout of the project?" >&2
    exit 1
fi
if printf '%s\n' "${sources[@]}" | xargs "$format" --dry-run --Werror; then
    echo "clang-format: clean"
else
    echo "clang-format: the files above differ from .clang-format (clang-format -i FILE)" >&2
    exit 1
fi
