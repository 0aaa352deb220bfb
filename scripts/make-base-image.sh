#!/bin/bash
# Makes sure the Debian 12 image that the Dockerfile's build stage starts from is there: kept when
# the engine has it, pulled when a registry can be reached, and only when neither works made from
# Debian's packages with debootstrap (from the mirror this machine's apt uses) and imported.
# A machine with a registry never takes the last path; a made image stays for later runs.
# Usage: scripts/make-base-image.sh            (NODEOS_CONTAINER_ENGINE picks the engine)
set -euo pipefail

readonly image=docker.io/library/debian:12
readonly suite=bookworm
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/container-engine.sh
source "$here/container-engine.sh"
choose_container_engine

if "$engine" image inspect "$image" >/dev/null 2>&1; then
    exit 0
fi
if timeout 120 "$engine" pull -q "$image" >/dev/null 2>&1; then
    exit 0
fi

echo "no registry reachable for $image: making it from Debian's packages" >&2
if ! command -v debootstrap >/dev/null 2>&1; then
    echo "debootstrap is missing (scripts/install-deps.sh image installs it)" >&2
    exit 1
fi

# The Debian mirror that apt on this machine uses for the suite itself.
mirror="$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
          awk -v suite="$suite" '$2 == suite { print $1; exit }')"
if [ -z "$mirror" ]; then
    echo "no apt source for Debian $suite on this machine; cannot make $image" >&2
    exit 1
fi

root="$(mktemp -d "${TMPDIR:-/var/tmp}/nodeos-base.XXXXXX")"
trap 'rm -rf "$root"' EXIT
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 || {
    cat "$root.log" >&2
    rm -f "$root.log"
    exit 1
}
rm -f "$root.log"
# The package lists and caches of the bootstrap are of no use in an image.
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
tar -C "$root" -c . | "$engine" import - "$image" >/dev/null
echo "made $image with debootstrap from $mirror" >&2
