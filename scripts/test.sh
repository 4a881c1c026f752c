#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite (unit and end-to-end).
# The end-to-end tests start their own PulseAudio and network namespace each; they need root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TICKWHISTLE_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" test
cd "$build"
ctest --output-on-failure --no-tests=error -j"$(nproc)"
