#!/usr/bin/env bash
# Sets everything up, then runs the client where the shipped click file lies.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" run
cd "$root/assets"
exec "${TICKWHISTLE_BUILD_DIR:-$root/build}/tickwhistle"
