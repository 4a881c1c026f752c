#!/bin/sh
# The beat benchmark in one command: builds the client in Release when needed, then measures its
# beat, latency and cost side by side with aplay playing an exact track, and the beat again
# beside a parallel build of the project (in build-bench/load-build/), on every sound stack,
# through a sound server restarted (once, and ten times in a row), moved from, held off and
# frozen under it, and through the client's first seconds with nothing recording the sink;
# writes the report.
#
#   bench/run.sh            the full run (about half an hour): docs/performance.md and its plots
#   bench/run.sh --short    a few seconds of each, into build-bench/bench-short/ (shows it works)
#   --only SECTION          that section alone (quiet, load, stacks, recovery, starts,
#                           restarts, frozen, stalls, reference; several apart by commas),
#                           into build-bench/bench-only/ (with --short: a few seconds)
#   --data FILE             also writes every figure and the per-click series as JSON to FILE
#   --committed             measures the client of the last commit (exported by git archive into
#                           build-bench/committed/), not the working tree, which may be mid-change
#
# Needs root: the client runs in a network namespace of its own, where it may bind the server's
# ports and broadcast on loopback without touching the machine's network.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
out="$root/docs"
short=
only=
data=
committed=
while [ $# -gt 0 ]; do
    case $1 in
        --short) short=--short; out="$build/bench-short" ;;
        --committed) committed=yes ;;
        --only)
            [ $# -ge 2 ] || { echo "bench/run.sh: --only needs a section" >&2; exit 2; }
            only=$2; shift ;;
        --data)
            [ $# -ge 2 ] || { echo "bench/run.sh: --data needs a file" >&2; exit 2; }
            data=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
        -h|--help) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "bench/run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done

if [ "$(id -u)" -ne 0 ]; then
    echo "bench/run.sh needs root: it runs the client in a network namespace of its own" >&2
    exit 1
fi
missing=
for tool in cmake unshare ip setpriv prlimit pulseaudio pactl pacmd parec aplay lame gnuplot \
        dbus-daemon pipewire wireplumber pipewire-pulse pw-metadata; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "bench/run.sh: missing$missing; on Debian 12:" >&2
    echo "  apt-get install cmake util-linux iproute2 pulseaudio pulseaudio-utils" \
         "libasound2-plugins alsa-utils lame gnuplot-nox dbus-daemon pipewire pipewire-bin" \
         "wireplumber pipewire-pulse" >&2
    exit 1
fi

# One section alone is no report of the whole: it never takes the committed one's place.
[ -z "$only" ] || out="$build/bench-only"

# Configuring again is cheap and keeps the build in Release whatever was there before; the
# tools' output is shown only when they fail.
mkdir -p "$build"
log="$build/bench-build.log"
source=$root
tree=$build
revision=
if [ -n "$committed" ]; then
    commit=$(git -C "$root" rev-parse --short HEAD)
    source="$build/committed/source"
    tree="$build/committed/build"
    # Exported again only for another commit: a fresh export is all new to make.
    if [ "$(cat "$build/committed/commit" 2>/dev/null)" != "$commit" ]; then
        rm -rf "$source"
        mkdir -p "$source"
        git -C "$root" archive HEAD | tar -x -C "$source"
        echo "$commit" >"$build/committed/commit"
    fi
    revision="commit $commit of $(git -C "$root" log -1 --format=%cs) (as committed; the working tree's changes left out)"
fi
if ! { cmake -S "$source" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build "$tree" -j2 --target tickwhistle; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench/run.sh: building the client failed" >&2
    exit 1
fi

# The client is built at the top of the build tree (older trees put it under src/).
client="$tree/tickwhistle"
[ -x "$client" ] || client="$tree/src/tickwhistle"

exec unshare -n -- sh -c 'ip link set lo up && exec /usr/bin/python3 -B "$@"' sh \
    "$root/bench/beat_bench.py" --client "$client" --assets "$root/assets" \
    --out "$out" --load-build "$build/load-build" $short ${only:+--only "$only"} \
    ${data:+--data "$data"} ${revision:+--revision "$revision"}
