#!/usr/bin/env bash
# Hear the beat in a minute, without root and without a metronome server: builds the client and
# the demo server, then runs both together in a private network namespace of this user's own,
# where the demo server may take port 187 and announce itself on loopback without touching the
# machine's network. The click plays on this user's own sound server, as any program's does.
#
# The demo server starts the beat at 120 beats per minute and takes commands on this terminal:
# "tempo N", "off", "say TEXT", "help", and "quit" to end the demo.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (with BUILD_DIR, its programs are used as they are)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
else
    "$root/scripts/setup.sh" run
    build=${TICKWHISTLE_BUILD_DIR:-$root/build}
fi
client=$build/tickwhistle
server=$build/tools/tickwhistle-demo-server
for program in "$client" "$server"; do
    [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done

# unshare -r maps this user to root inside a new user namespace, which owns the new network
# namespace: that is what lets a plain user bind port 187 there. Sound still reaches this user's
# sound server through its socket in the file system, which no network namespace hides.
if ! unshare -rn true 2>/dev/null; then
    echo "demo: this system does not let a plain user make a private network namespace" \
         "(unshare -rn); run the demo server with sudo instead, as the README's demo-server" \
         "section says" >&2
    exit 1
fi

cd "$root/assets"
# A plain user's PATH may lack /usr/sbin, where ip lives.
exec env PATH="$PATH:/usr/sbin:/sbin" unshare -rn -- bash -c '
    set -eu
    ip link set lo up
    # The client types nothing: this terminal is the demo server'"'"'s console.
    "$1" </dev/null &
    client=$!
    if ! "$2" --tempo 120; then
        # No server will come: the client would wait for one for ever.
        kill "$client" 2>/dev/null || true
        exit 1
    fi
    # The demo server has closed the connection; the client says so and ends by itself.
    wait "$client"
' demo "$client" "$server"
