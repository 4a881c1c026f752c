#!/usr/bin/env bash
# Proves that the README's test command installs everything it uses: makes a fresh minimal
# Debian 12 root (debootstrap --variant=minbase bookworm), clones this checkout into it and runs
# the test command there as CI does (root, no standard input, CI=true). A machine that has built
# the project before hides a missing install step; a fresh root hides nothing.
#
# Usage: scripts/check-fresh-root.sh [WORK_DIR]   (default: build-fresh-root in the checkout)
# Needs root and the Debian mirror; takes about half an hour, most of it the test command.
# The root is made anew on every run; what was committed is what is tested (uncommitted changes
# are not cloned).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "check-fresh-root: needs root (debootstrap, mounts, pivot_root)" >&2
    exit 1
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-$root/build-fresh-root}
fresh=$work/root
log=$work/test.log

if ! command -v debootstrap >/dev/null; then
    apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
        </dev/null
fi

started=$SECONDS
rm -rf "$fresh"
mkdir -p "$work"
echo "== debootstrap --variant=minbase bookworm into $fresh"
debootstrap --variant=minbase bookworm "$fresh" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
echo "   took $((SECONDS - started)) s"

# Cloned as CI clones: what is committed, nothing of this machine's build.
git clone --quiet --no-hardlinks "$root" "$fresh/src/tickwhistle"
git -C "$fresh/src/tickwhistle" log -1 --format='== testing commit %h: %s'
cp /etc/resolv.conf "$fresh/etc/resolv.conf"

# The mounts live in a mount namespace of their own and go with it, whatever happens inside.
# The root is entered with pivot_root, not chroot: inside a chroot the kernel refuses a plain
# user a namespace of its own (the demo needs one), and the package check's own mount namespace
# needs its root to be a mount point.
status=0
unshare --mount --propagation private -- bash -c '
    set -eu
    fresh=$1
    mount --bind "$fresh" "$fresh"
    mount -t proc proc "$fresh/proc"
    mount -t sysfs sys "$fresh/sys"
    mount --rbind /dev "$fresh/dev"
    mount -t tmpfs tmpfs "$fresh/dev/shm"
    mount -t tmpfs tmpfs "$fresh/run"
    mkdir -p "$fresh/.old-root"
    cd "$fresh"
    pivot_root . .old-root
    umount -l /.old-root
    exec /usr/bin/env -i HOME=/root CI=true LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /src/tickwhistle && bash .ci/run" </dev/null
' check "$fresh" 2>&1 | tee "$log" || status=$?
echo "== the test command in a fresh Debian 12 root: $([ "$status" -eq 0 ] && echo passed ||
    echo "FAILED (status $status)") after $((SECONDS - started)) s; its output is in $log"
exit "$status"
