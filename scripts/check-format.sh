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
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' |
                       while read -r file; do [ -f "$file" ] && echo "$file"; done)
echo "clang-format: ${#sources[@]} files"
if printf '%s\n' "${sources[@]}" | xargs "$format" --dry-run --Werror; then
    echo "clang-format: clean"
else
    echo "clang-format: the files above differ from .clang-format (clang-format -i FILE)" >&2
    exit 1
fi
