#!/bin/bash
# Builds the operator image (or with --agent the node agent's) from the repository's Dockerfile
# with podman or docker, whichever is installed (NODEOS_CONTAINER_ENGINE chooses), and tags it.
# Usage: scripts/image.sh [--agent] [--platform linux/amd64|linux/arm64] [TAG]
#   --agent     the node agent's image (the Dockerfile's stage `agent`)
#   --platform  the image's platform, default this machine's; the build stage runs natively and
#               cross-compiles for the other architecture, so no emulation is needed
#   TAG         default nodeos-operator:latest, or nodeos-agent:latest (make image, make image-agent)
# The labels take the version (scripts/version.sh, so NODEOS_VERSION overrides it; the same
# version is built into the operator), the revision (git commit) and the source (the git remote, or
# NODEOS_IMAGE_SOURCE). Where no registry can be reached, the Debian base image is made first
# (scripts/make-base-image.sh); where podman's defaults do not work on this machine, the settings of
# scripts/sandbox/containers.conf are used (scripts/container-engine.sh).
set -euo pipefail

usage() {
    echo "usage: $0 [--agent] [--platform linux/amd64|linux/arm64] [TAG]" >&2
    exit 2
}

machine_platform() {
    case "$(uname -m)" in
        x86_64) echo linux/amd64 ;;
        aarch64 | arm64) echo linux/arm64 ;;
        *) echo "image: no image platform for this machine ($(uname -m)); give --platform" >&2; return 1 ;;
    esac
}

platform=""
tag=""
program=nodeos-operator
stage=()
while [ $# -gt 0 ]; do
    case "$1" in
        --agent) program=nodeos-agent; stage=(--target agent); shift ;;
        --platform) [ $# -ge 2 ] || usage; platform="$2"; shift 2 ;;
        --platform=*) platform="${1#--platform=}"; shift ;;
        -*) usage ;;
        *) [ -z "$tag" ] || usage; tag="$1"; shift ;;
    esac
done
tag="${tag:-$program:latest}"
build_platform="$(machine_platform)"
platform="${platform:-$build_platform}"
case "$platform" in
    linux/amd64 | linux/arm64) ;;
    *) echo "image: platform '$platform' is not built; linux/amd64 or linux/arm64" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
# shellcheck source=scripts/container-engine.sh
source "$here/container-engine.sh"
choose_container_engine
"$here/make-base-image.sh"
settle_engine_settings docker.io/library/debian:12

git_or() { git -C "$repo" "$@" 2>/dev/null; }
version="$("$here/version.sh")"
revision="$(git_or rev-parse HEAD || echo unknown)"
source_url="${NODEOS_IMAGE_SOURCE:-$(git_or remote get-url origin || echo unknown)}"

# Podman 4.3 sets the target's platform arguments but not the building machine's, without which
# the build stage would not run natively; given here for every engine, with the values it would set.
"$engine" build --platform "$platform" \
    --build-arg BUILDPLATFORM="$build_platform" --build-arg BUILDARCH="${build_platform#linux/}" \
    --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg SOURCE="$source_url" \
    "${stage[@]}" -t "$tag" -f "$repo/Dockerfile" "$repo"
