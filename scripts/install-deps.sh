#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and the demo use.
# Packages already present are left alone; nothing is installed when all are there.
set -eu

PACKAGES="
build-essential
g++
cmake
ninja-build
ccache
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
