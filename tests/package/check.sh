#!/usr/bin/env bash
# The package as a user gets it: builds the .deb from a build folder, installs it with apt into a
# fresh Debian 12 root (so that apt resolves the computed Depends from the Debian mirror, as on a
# new machine) and starts the client there until it is searching for a server; then verifies the
# shipped systemd unit there with systemd's own checker, as installed.
#
# Usage: tests/package/check.sh BUILD_DIR
# Needs root (chroot, namespaces) and the Debian mirror. The fresh root is made once with
# debootstrap and kept as a tarball in BUILD_DIR/package-check; every run unpacks a new copy.
# TICKWHISTLE_DEBIAN_MIRROR chooses another mirror than debootstrap's own.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "package check skipped: it needs root for chroot and network namespaces" >&2
    exit 77
fi

build=$(cd "$1" && pwd)
suite=bookworm
work=$build/package-check
minbase=$work/minbase-$suite.tar
root=$work/root
mkdir -p "$work"

# One check at a time per build folder: they would share the root and the package folder.
exec 9>"$work/lock"
flock 9

step_started=$SECONDS
step() {
    echo "== $* (at ${SECONDS}s)"
    step_started=$SECONDS
}
step_done() {
    echo "   took $((SECONDS - step_started))s"
}

client_pid=
cleanup() {
    if [ -n "$client_pid" ]; then
        kill "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
    fi
    # The root's mounts lived in a mount namespace of their own and went with it.
    rm -rf "$root" "$work/client.out"
}
trap cleanup EXIT

step "tools"
needed=()
command -v dpkg-shlibdeps >/dev/null || needed+=(dpkg-dev)
command -v debootstrap >/dev/null || needed+=(debootstrap)
command -v ip >/dev/null || needed+=(iproute2)
command -v unshare >/dev/null || needed+=(util-linux)
if [ ${#needed[@]} -gt 0 ]; then
    echo "Installing: ${needed[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends "${needed[@]}" </dev/null
fi
step_done

step "package"
rm -rf "$work/deb"
mkdir -p "$work/deb"
(cd "$work/deb" && cpack -G DEB --config "$build/CPackConfig.cmake")
debs=("$work"/deb/tickwhistle_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: expected one tickwhistle_*.deb in $work/deb" >&2
    exit 1
fi
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libasound2 libmpg123-0 libsystemd0; do
    if ! grep -Eq "(^|, )$library( |,|$)" <<<"$depends"; then
        echo "FAIL: Depends does not name $library; were the dependencies computed?" >&2
        exit 1
    fi
done
# Package names only; they go to apt one word each.
recommends=$(dpkg-deb -f "$deb" Recommends | sed -e 's/([^)]*)//g' -e 's/[,|]/ /g')
echo "Recommends: $recommends"
step_done

if [ ! -f "$minbase" ]; then
    step "fresh $suite root with debootstrap (once per build folder)"
    rm -rf "$work/minbase.tmp" "$minbase.tmp"
    timeout 900 debootstrap --variant=minbase "$suite" "$work/minbase.tmp" \
        ${TICKWHISTLE_DEBIAN_MIRROR:+"$TICKWHISTLE_DEBIAN_MIRROR"} >"$work/debootstrap.log" 2>&1 || {
        tail -20 "$work/debootstrap.log" >&2
        echo "FAIL: debootstrap could not make a $suite root (is the Debian mirror reachable?)" >&2
        exit 1
    }
    tar -C "$work/minbase.tmp" --numeric-owner -cf "$minbase.tmp" .
    mv "$minbase.tmp" "$minbase"
    rm -rf "$work/minbase.tmp"
    step_done
fi

step "unpack a new root"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xf "$minbase"
# A fresh Debian 12 reads its point-release updates and security updates as well.
mirror=$(awk '$1 == "deb" { print $2; exit }' "$root/etc/apt/sources.list")
{
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    case $mirror in
        */debian) echo "deb ${mirror%/debian}/debian-security $suite-security main" ;;
    esac
} >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Where the fresh system's administrator would have downloaded it: root's home.
cp "$deb" "$root/root/"
step_done

step "install with apt inside the root"
# proc and the terminals only for the install (maintainer scripts and dpkg's log use them); the
# mounts end with their namespace.
unshare --mount --propagation private -- sh -ec '
    root=$1 package=$2
    mount -t proc proc "$root/proc"
    mount --bind /dev/pts "$root/dev/pts"
    export DEBIAN_FRONTEND=noninteractive
    timeout 300 chroot "$root" apt-get update -qq
    timeout 600 chroot "$root" apt-get install -y -qq --no-install-recommends "$package"
    # The Recommends are left out above to keep the check short; apt would skip a missing one
    # without a word, so they are asked for by name here, as a dry run.
    shift 2
    timeout 120 chroot "$root" apt-get install -s -qq "$@" >/dev/null
' sh "$root" "/root/$(basename "$deb")" $recommends </dev/null
chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Status}\n' tickwhistle
unit=/usr/lib/systemd/user/tickwhistle.service
for path in /usr/bin/tickwhistle /usr/bin/tickwhistle-demo-server \
    /usr/share/tickwhistle/kick.mp3 /usr/share/man/man1/tickwhistle.1.gz "$unit"; do
    if [ ! -f "$root$path" ]; then
        echo "FAIL: the package did not install $path" >&2
        exit 1
    fi
done
step_done

step "run tickwhistle in the root"
# Its own network namespace: the client binds UDP 25565 and must neither take the machine's port
# nor hear a real server.
mkfifo "$work/client.out"
unshare -n -- sh -c 'ip link set lo up && exec chroot "$0" /usr/bin/tickwhistle' "$root" \
    </dev/null >"$work/client.out" 2>&1 &
client_pid=$!
found=no
while IFS= read -r -t 30 line; do
    echo "   client: $line"
    if [ "$line" = "Searching for server..." ]; then
        found=yes
        break
    fi
done <"$work/client.out"
if [ "$found" != yes ]; then
    echo "FAIL: tickwhistle did not print \"Searching for server...\"" >&2
    exit 1
fi
kill "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=
step_done

step "the user unit, verified where it is installed"
# The unit starts the client where the click lies: it reads ./kick.mp3 and nothing else.
workdir=$(sed -n 's/^WorkingDirectory=//p' "$root$unit")
if [ ! -f "$root$workdir/kick.mp3" ]; then
    echo "FAIL: the unit's WorkingDirectory ($workdir) holds no kick.mp3" >&2
    exit 1
fi
# systemd-analyze, which every Debian system with systemd has, checks the unit against the
# installed files (its programs must be there); it runs without systemd as PID 1, for the user
# manager it needs a runtime folder. It fails only on errors: a misspelt setting or a value it
# cannot use is a warning, and any word from it fails the check too. The manual page is checked
# above; man-db, which the checker would ask about it, is not in the root.
unshare --mount --propagation private -- sh -ec '
    root=$1 unit=$2
    mount -t proc proc "$root/proc"
    mount --bind /dev/pts "$root/dev/pts"
    export DEBIAN_FRONTEND=noninteractive
    timeout 600 chroot "$root" apt-get install -y -qq --no-install-recommends systemd \
        >"$root/systemd-install.log" 2>&1 || { cat "$root/systemd-install.log"; exit 1; }
    mkdir -p -m 700 "$root/run/user-check"
    XDG_RUNTIME_DIR=/run/user-check timeout 60 chroot "$root" \
        systemd-analyze verify --user --man=no "$unit" >"$root/verify.out" 2>&1
' sh "$root" "$unit" </dev/null || {
    cat "$root/verify.out" >&2 || true
    echo "FAIL: systemd-analyze verify failed on $unit" >&2
    exit 1
}
if [ -s "$root/verify.out" ]; then
    cat "$root/verify.out" >&2
    echo "FAIL: systemd-analyze verify has something to say about $unit" >&2
    exit 1
fi
echo "   $unit verified"
step_done

echo "package check passed in ${SECONDS}s"
