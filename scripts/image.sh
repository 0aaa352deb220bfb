#!/bin/bash
# Builds the operator image from the repository's Dockerfile with podman or docker, whichever is
# installed (NODEOS_CONTAINER_ENGINE chooses), and tags it.
# Usage: scripts/image.sh [TAG]          (default nodeos-operator:latest; make image runs this)
# The labels take the version (git describe), the revision (git commit) and the source (the git
# remote, or NODEOS_IMAGE_SOURCE). Where no registry can be reached, the Debian base image is made
# first (scripts/make-base-image.sh); where podman's defaults do not work on this machine, the
# settings of scripts/sandbox/containers.conf are used (scripts/container-engine.sh).
set -euo pipefail

tag="${1:-nodeos-operator:latest}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
# shellcheck source=scripts/container-engine.sh
source "$here/container-engine.sh"
choose_container_engine
"$here/make-base-image.sh"
settle_engine_settings docker.io/library/debian:12

git_or() { git -C "$repo" "$@" 2>/dev/null; }
version="$(git_or describe --tags --always --dirty || echo dev)"
revision="$(git_or rev-parse HEAD || echo unknown)"
source_url="${NODEOS_IMAGE_SOURCE:-$(git_or remote get-url origin || echo unknown)}"

"$engine" build \
    --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg SOURCE="$source_url" \
    -t "$tag" -f "$repo/Dockerfile" "$repo"
