#!/usr/bin/env bash
# Hear the beat in a minute, without root and without a metronome server: builds the client and
# the demo server, then runs both together in a private network namespace of this user's own,
# where the demo server may take port 187 and announce itself on loopback without touching the
# machine's network. The click plays on this user's own sound server, as any program's does.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
    cat <<'EOF'
usage: scripts/demo.sh [BUILD_DIR]

Runs the client together with the demo server in a private network namespace of your own
(no root, no real server needed). The click plays on your own sound server (PulseAudio or
PipeWire) at 120 beats per minute. Type commands for the demo server on this terminal:
  tempo N     set the beat to N beats per minute      off        stop the click
  say TEXT    print TEXT on the client's console      help       list the commands
  quit        end the demo (Ctrl-C ends it too)
Lines marked "server |" are the demo server's, lines marked "client |" the client's.
The demo ends when either program ends.

Without BUILD_DIR it first installs what is missing and builds into build/ (or
$TICKWHISTLE_BUILD_DIR), showing the build's output only if it fails; with BUILD_DIR the
programs built there are used as they are.
EOF
}

# Inside the private network namespace (this script runs itself there, below): both programs
# together, each line marked with whose it is, until either ends.
in_namespace() {
    # Not local: the traps use them, the last one after this function has returned.
    client=$1 server=$2 status=0 ended=
    ip link set lo up
    marks=$(mktemp -d)
    trap 'rm -rf "$marks"' EXIT
    mkfifo "$marks/server" "$marks/client"
    # Each line as soon as it is whole, and a last one without its line end (the client's
    # "Stream interrupted" one) with one.
    mark() {
        local line
        while IFS= read -r line || [ -n "$line" ]; do
            printf '%s | %s\n' "$1" "$line"
        done
    }
    mark server <"$marks/server" &
    server_marks=$!
    mark client <"$marks/client" &
    client_marks=$!
    # This terminal is the demo server's console; the client types nothing. Without job
    # control here both stay in the terminal's foreground process group, so the server may
    # read it; but as programs started with & they ignore Ctrl-C, which this shell passes on.
    "$server" --tempo 120 <&0 >"$marks/server" 2>&1 &
    server_pid=$!
    "$client" </dev/null >"$marks/client" 2>&1 &
    client_pid=$!
    trap 'kill "$server_pid" "$client_pid" 2>/dev/null; wait; exit 130' INT
    trap 'kill "$server_pid" "$client_pid" 2>/dev/null; wait; exit 143' TERM HUP
    # Whichever ends first ends the demo: a client that ended (no sound device, say) must not
    # leave the server announcing to nobody; after quit the client sees the stream end and
    # says so itself.
    wait -n -p ended "$server_pid" "$client_pid" || status=$?
    if [ "$ended" = "$client_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    elif [ "$status" -ne 0 ]; then
        # The server could not start: no server will come for the client to find.
        kill "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
    else
        wait "$client_pid" || status=$?
    fi
    wait "$server_marks" "$client_marks"
    return "$status"
}

case "${1:-}" in
    --in-namespace)
        shift
        in_namespace "$@"
        exit
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    -*)
        echo "demo: unknown option '$1'" >&2
        usage >&2
        exit 2
        ;;
esac
if [ $# -gt 1 ]; then
    echo "demo: too many arguments" >&2
    usage >&2
    exit 2
fi

if [ $# -eq 1 ]; then
    build=$(cd "$1" && pwd)
else
    build=${TICKWHISTLE_BUILD_DIR:-$root/build}
    log=$(mktemp)
    echo "demo: building the client and the demo server (a minute or two the first time)..."
    if ! "$root/scripts/setup.sh" run >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "demo: the build failed (its output is above)" >&2
        exit 1
    fi
    rm -f "$log"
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
# A plain user's PATH may lack /usr/sbin, where ip lives. Run in place of this shell, so that a
# signal for the demo reaches the shell that runs both programs.
exec env PATH="$PATH:/usr/sbin:/sbin" unshare -rn -- bash "$root/scripts/demo.sh" --in-namespace \
    "$client" "$server"
