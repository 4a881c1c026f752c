# Builds for 64-bit ARM (arm64, as on a Raspberry Pi 3 and later) on a Debian machine with
# crossbuild-essential-arm64 and the arm64 -dev packages installed beside the native ones
# (Debian multiarch). The programs run here under qemu-user, so tests run as on the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(tw_target_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${tw_target_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tw_target_triplet}-g++)
# Finds the libraries, their CMake packages (GTest) in /usr/lib/aarch64-linux-gnu, never the
# native ones in /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${tw_target_triplet})

# pkg-config reads the target's .pc files only: the arm64 -dev packages put theirs in the
# multiarch directory, the architecture-independent ones lie in /usr/share/pkgconfig.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/${tw_target_triplet}/pkgconfig:/usr/share/pkgconfig)

# Runs the target's programs (the unit tests, and their listing of cases at build time). Debian's
# qemu-user finds the arm64 loader and libraries where multiarch installed them.
find_program(TW_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(TW_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TW_QEMU_AARCH64})
endif()
