#!/bin/bash
# Cross-compiles the programs that ship for 64-bit ARM Linux into a build folder of their own:
# static executables, built like the image's (-O2, no debug information), through ccache like
# every build here. Only the named targets are compiled; the folder is configured on first use
# and kept, so a second run compiles only what changed.
# Usage: scripts/cross-build.sh [BUILD_DIR [TARGET|-DNAME=VALUE...]]
#   BUILD_DIR  default build-arm64 at the repository root
#   TARGET     default nodeos-operator kubectl-nodeos; the programs land in BUILD_DIR/bin
#   -D...      a CMake setting for the configure step (e.g. -DNODEOS_WERROR=ON)
# NODEOS_VERSION, when set, is the version built in (as for scripts/version.sh); JOBS the number
# of compile jobs. Needs `scripts/install-deps.sh cross-arm64`.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-arm64}"
shift || true
targets=()
settings=()
for arg in "$@"; do
    case "$arg" in
        -D*) settings+=("$arg") ;;
        *) targets+=("$arg") ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    targets=(nodeos-operator kubectl-nodeos)
fi

if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1; then
    echo "cross-build: aarch64-linux-gnu-g++ is missing (scripts/install-deps.sh cross-arm64 installs it)" >&2
    exit 1
fi

# Configured at every run: cheap on a kept folder, and it takes a changed NODEOS_VERSION.
cmake -S "$repo" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DNODEOS_SMALL_BINARY=ON -DNODEOS_PROGRAMS_ONLY=ON -DNODEOS_BUILD_BENCH=OFF \
    -DNODEOS_VERSION="${NODEOS_VERSION:-}" "${settings[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
