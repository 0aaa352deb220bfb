# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain (crossbuild-essential-arm64)
# and the arm64 builds of the libraries from Debian's multiarch packages, which install beside the
# host's: headers under /usr/include (and /usr/include/aarch64-linux-gnu), archives and CMake
# package files under /usr/lib/aarch64-linux-gnu. `scripts/install-deps.sh cross-arm64` installs
# them; `scripts/cross-build.sh` configures a build folder with this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The multiarch directory replaces the host's in every library and package search, so that
# find_library and find_package (Boost's config lives in /usr/lib/aarch64-linux-gnu/cmake) take the
# arm64 files and never the host's of the same name. The search itself stays rooted at /: Debian's
# multiarch layout needs no separate sysroot, and programs (ccache, ld.lld) come from the host.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# yaml-cpp's arm64 development files cannot be installed beside the host's; install-deps.sh
# unpacks them here instead, and this folder is searched first.
list(PREPEND CMAKE_LIBRARY_PATH /opt/nodeos-cross-arm64/usr/lib/aarch64-linux-gnu)

# Programs built here run on this machine only through the user-mode emulator, which needs no
# binfmt registration when it is called by name.
find_program(NODEOS_QEMU_AARCH64 qemu-aarch64-static)
if(NODEOS_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NODEOS_QEMU_AARCH64})
endif()

# pkg-config (FindOpenSSL asks it first) reads the arm64 package files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# GCC's cross driver looks for lld (-fuse-ld=lld) only in its own program folders or as
# aarch64-linux-gnu-ld.lld, and Debian installs it as plain ld.lld: a folder of the build that
# holds a link to the host's ld.lld, put on the driver's program path (-B), lets it find it.
find_program(NODEOS_HOST_LLD ld.lld)
if(NODEOS_HOST_LLD)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/cross-tools)
  file(CREATE_LINK ${NODEOS_HOST_LLD} ${CMAKE_BINARY_DIR}/cross-tools/ld.lld SYMBOLIC)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B${CMAKE_BINARY_DIR}/cross-tools/")
endif()
