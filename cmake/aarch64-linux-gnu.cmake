# Cross build for 64-bit Arm Linux with Debian's multiarch packages:
#   g++-aarch64-linux-gnu, libssl-dev:arm64, libgtest-dev:arm64, libstdc++6:arm64, qemu-user,
#   and libsimdjson14:arm64 beside the build machine's libsimdjson-dev (programs/CMakeLists.txt).
# Tests run under qemu-aarch64 through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Target headers and libraries come from the cross sysroot and from the arm64 multiarch
# directories under /usr; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The binaries run against the arm64 multiarch runtime (libc6:arm64, libstdc++6:arm64,
# libssl3:arm64) rather than the cross sysroot: mixing the sysroot's dynamic loader with a
# libc of another build hangs in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# pkg-config (used by FindOpenSSL) must describe arm64 packages, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
