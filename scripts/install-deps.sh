#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and the demo use.
# Packages already present are left alone; nothing is installed when all are there.
# `install-deps.sh image` installs the container tools of the image test and `make image`
# instead, `install-deps.sh fuzz` the compiler of `make fuzz`; the Dockerfile's build stage
# runs it without arguments, so they never enter an image.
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

case "${1:-}" in
    "") ;;
    image) PACKAGES="$IMAGE_PACKAGES" ;;
    fuzz) PACKAGES="$FUZZ_PACKAGES" ;;
    *) echo "usage: $0 [image|fuzz]" >&2; exit 2 ;;
esac

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
