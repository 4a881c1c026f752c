#!/usr/bin/env bash
# Installs what building, running and testing the client need, then configures and builds it.
# Usage: scripts/setup.sh [run|test] — "test" adds what the end-to-end tests use.
set -euo pipefail

purpose=${1:-run}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TICKWHISTLE_BUILD_DIR:-$root/build}

# iproute2: the demo brings up loopback in its private network namespace. libsystemd-dev: its
# D-Bus library, through which the client asks the desktop's broker for real time.
packages=(g++ cmake make pkg-config libasound2-dev libmpg123-dev libsystemd-dev libasound2-plugins
          iproute2)
# Architectures that dpkg must take besides its own before the packages can be installed.
foreign=()
if [ "$purpose" = test ]; then
    # The end-to-end tests, then the fuzz targets, the benchmark, the package check (dpkg-dev and
    # file compute the package's dependencies) and the format and tidy checks (git lists the
    # files to check). A fresh minimal Debian has none of them: scripts/check-fresh-root.sh
    # proves the list complete.
    packages+=(googletest libgtest-dev libgmock-dev pulseaudio pulseaudio-utils iproute2 util-linux
               python3 clang libclang-rt-14-dev alsa-utils lame gnuplot-nox dpkg-dev file
               debootstrap clang-format clang-tidy git)
    # The second sound stack of the end-to-end tests: a private PipeWire on a session bus of its
    # own, reached through pipewire-pulse (not pipewire-alsa, which conflicts with pulseaudio).
    packages+=(pipewire pipewire-bin wireplumber pipewire-pulse dbus-daemon)
    # The arm64 build (scripts/check-arm64.sh): Debian's cross compiler, the arm64 builds of the
    # libraries beside the native ones (multiarch; their runtime parts run the tests too) and
    # qemu-user to run the tests. Needs arm64 as a foreign architecture of dpkg.
    if [ "$(dpkg --print-architecture)" != arm64 ]; then
        packages+=(crossbuild-essential-arm64 libasound2-dev:arm64 libmpg123-dev:arm64
                   libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 libsystemd-dev:arm64
                   qemu-user)
        if ! dpkg --print-foreign-architectures | grep -qx arm64; then
            foreign+=(arm64)
        fi
    fi
    # The real-time cases: a system bus of the test's own (dbus-daemon) with a stand-in for the
    # broker of real time on it, written with python3-dbus and GLib's loop (python3-gi).
    packages+=(python3-dbus python3-gi)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        for architecture in "${foreign[@]}"; do
            dpkg --add-architecture "$architecture"
        done
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
    else
        echo "Some packages are missing. Install them with:" >&2
        for architecture in "${foreign[@]}"; do
            echo "  sudo dpkg --add-architecture $architecture && sudo apt-get update" >&2
        done
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
fi

if [ "$purpose" = test ]; then
    # PipeWire's own ALSA plugin, unpacked into the checkout and not installed (its package
    # conflicts with pulseaudio): the end-to-end harness and the benchmark measure their
    # recording chain on PipeWire against PipeWire's own delay report through it. It must be
    # the build of the installed PipeWire.
    version=$(dpkg-query -W -f='${Version}' pipewire)
    unpacked=$root/.cache/pipewire-alsa
    if [ "$(cat "$unpacked/version" 2>/dev/null)" != "$version" ]; then
        echo "Unpacking pipewire-alsa $version into $unpacked"
        download=$(mktemp -d)
        trap 'rm -rf "$download"' EXIT
        if [ "$(id -u)" -eq 0 ]; then
            chown _apt "$download" 2>/dev/null || true
        fi
        # Package lists may be missing or stale where nothing had to be installed.
        if ! (cd "$download" && apt-get download -qq "pipewire-alsa=$version" </dev/null); then
            [ "$(id -u)" -eq 0 ] || { echo "Run scripts/setup.sh test as root once" >&2; exit 1; }
            apt-get update -qq
            (cd "$download" && apt-get download -qq "pipewire-alsa=$version" </dev/null)
        fi
        rm -rf "$unpacked"
        mkdir -p "$unpacked"
        dpkg-deb -x "$download"/pipewire-alsa_*.deb "$unpacked"
        echo "$version" >"$unpacked/version"
    fi
fi

cmake_options=()
# In CI every warning is an error.
if [ "${CI:-}" = true ]; then
    cmake_options+=(-DTICKWHISTLE_WERROR=ON)
fi
# Said every time: the cache keeps whatever the last run of either purpose chose.
if [ "$purpose" = test ]; then
    cmake_options+=(-DBUILD_TESTING=ON)
else
    cmake_options+=(-DBUILD_TESTING=OFF)
fi

cmake -S "$root" -B "$build" "${cmake_options[@]}"
cmake --build "$build" -j"$(nproc)"
