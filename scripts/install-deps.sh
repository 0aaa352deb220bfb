#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and the demo use.
# Packages already present are left alone; nothing is installed when all are there.
# `install-deps.sh image` installs the container tools of the image test and `make image`
# instead, `install-deps.sh fuzz` the compiler of `make fuzz`, `install-deps.sh cross-arm64` the
# arm64 cross toolchain and libraries (and the emulator the arm64 test runs them with),
# `install-deps.sh vm` what the test machine of `make vm-demo` is built and booted with; the
# Dockerfile's build stage runs it without arguments (and with cross-arm64 only for an arm64
# image), so the others never enter an image.
set -eu

PACKAGES="
build-essential
g++
cmake
ninja-build
ccache
lld
make
pkg-config
libboost1.81-dev
libboost-json1.81-dev
libboost-url1.81-dev
libboost-system1.81-dev
libssl-dev
openssl
libyaml-cpp-dev
libfmt-dev
libgtest-dev
libgmock-dev
googletest
libbenchmark-dev
ca-certificates
procps
"

# podman from Debian with runc (crun cannot run in every kernel set-up), the id maps podman
# needs, and debootstrap to make the Debian base image where no registry can be reached.
IMAGE_PACKAGES="
podman
runc
uidmap
debootstrap
"

# clang 16 with libFuzzer and its sanitizer runtimes, for `make fuzz` only: CI replays the fuzz
# corpora with g++ and needs none of it.
FUZZ_PACKAGES="
clang-16
libclang-rt-16-dev
"

# Debian's aarch64 cross g++ 12 and the arm64 builds of the libraries the static programs link
# (multiarch: they install beside the amd64 ones), and qemu to run the results without binfmt.
CROSS_ARM64_PACKAGES="
crossbuild-essential-arm64
libssl-dev:arm64
libboost1.81-dev:arm64
libboost-json1.81-dev:arm64
libboost-url1.81-dev:arm64
libboost-system1.81-dev:arm64
libfmt-dev:arm64
qemu-user-static
"

VM_PACKAGES="
qemu-system-x86
ovmf
grub-efi-amd64-bin
grub-common
dosfstools
mtools
fdisk
e2fsprogs
debootstrap
zstd
socat
python3
"

# yaml-cpp's development package is not co-installable across architectures (it is not
# Multi-Arch: same): installing its arm64 build would remove the host's, which every native build
# needs. On a machine that also builds natively its arm64 files are unpacked from the package into
# a folder of their own, where the cross toolchain file looks first; a build stage that only
# cross-compiles (NODEOS_CROSS_ONLY=1, the arm64 image) installs the package itself, so that every
# file it links belongs to an installed package, as the image's SBOM requires.
CROSS_ARM64_UNPACKED="libyaml-cpp-dev:arm64"
CROSS_ARM64_ROOT=/opt/nodeos-cross-arm64
if [ -n "${NODEOS_CROSS_ONLY:-}" ]; then
    CROSS_ARM64_PACKAGES="$CROSS_ARM64_PACKAGES $CROSS_ARM64_UNPACKED"
    CROSS_ARM64_UNPACKED=""
fi

foreign_arch=""
case "${1:-}" in
    "") ;;
    image) PACKAGES="$IMAGE_PACKAGES" ;;
    fuzz) PACKAGES="$FUZZ_PACKAGES" ;;
    cross-arm64) PACKAGES="$CROSS_ARM64_PACKAGES"; foreign_arch=arm64 ;;
    vm) PACKAGES="$VM_PACKAGES" ;;
    *) echo "usage: $0 [image|fuzz|cross-arm64|vm]" >&2; exit 2 ;;
esac

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ -n "$missing" ]; then
    echo "installing:$missing"
    # A new foreign architecture has no package lists yet: the update below fetches them.
    if [ -n "$foreign_arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign_arch"; then
        $SUDO dpkg --add-architecture "$foreign_arch"
    fi
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# Unpacks each package of $1 into the folder $2 (once; its control fields go to $2/packages).
unpack_packages() {
    for pkg in $1; do
        name="${pkg%%:*}"
        grep -q "^Package: $name\$" "$2/packages" 2>/dev/null && continue
        echo "unpacking $pkg into $2"
        scratch="$(mktemp -d)"
        if ! (cd "$scratch" && apt-get download -qq "$pkg" 2>/dev/null); then
            $SUDO apt-get update -qq
            (cd "$scratch" && apt-get download -qq "$pkg")
        fi
        $SUDO mkdir -p "$2"
        $SUDO dpkg-deb -x "$scratch"/*.deb "$2"
        { dpkg-deb -f "$scratch"/*.deb Package Version Architecture; echo; } | $SUDO tee -a "$2/packages" >/dev/null
        rm -rf "$scratch"
    done
}

if [ "$foreign_arch" = arm64 ]; then
    unpack_packages "$CROSS_ARM64_UNPACKED" "$CROSS_ARM64_ROOT"
fi
