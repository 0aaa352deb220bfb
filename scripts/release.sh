#!/bin/bash
# Writes the release VERSION into dist/VERSION/ and nowhere else: nothing is pushed, uploaded or
# tagged. Every artefact is built from the committed tree with NODEOS_VERSION=VERSION:
#   nodeos-operator-VERSION.oci.tar   the linux/amd64 and linux/arm64 images under one index
#   nodeos-agent-VERSION.oci.tar      the node agent's two images, likewise
#   install.yaml, crds.yaml            the manifests, the image set to REGISTRY/nodeos-operator:VERSION
#   agent.yaml                         the node agents of the group nodeos-nodes (deploy/agent), image
#                                      REGISTRY/nodeos-agent:VERSION
#   agent-group.yaml                   the transformer that makes another group of agent.yaml (deploy/agent/group)
#   kubectl-nodeos_VERSION_linux_{amd64,arm64}.tar.gz, nodeos-validate_VERSION_linux_{...}.tar.gz
#   nodeos.yaml                        the krew manifest, filled in
#   sbom.spdx.json, sbom-agent.spdx.json  the images' SBOMs (scripts/sbom.sh, taken in the build stage)
#   RELEASE-NOTES.md, SHA256SUMS
# Usage: scripts/release.sh VERSION       (make release VERSION=x.y.z REGISTRY=... runs this)
#   REGISTRY     required: where the images will be pushed, e.g. registry.example.com/platform
#   RELEASE_URL  where the files will be published (the krew manifest's URIs); default a
#                placeholder under example.invalid, said so on standard error
#   ALLOW_DIRTY  1 to release from a tree with uncommitted changes (a trial, not a release)
# The programs are built in build-release-amd64 and build-release-arm64 (kept, so a second run
# compiles only what changed), the images with scripts/image.sh. Refusals come first, as one line
# on standard error with exit status 2; a failure later leaves dist/ as it was.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
refuse() {
    echo "release: $*" >&2
    exit 2
}
step() { echo "release: $*" >&2; }
fail() {
    echo "release: FAILED: $*" >&2
    exit 1
}

version="${1:-}"
registry="${REGISTRY:-}"
registry="${registry%/}"
release_url="${RELEASE_URL:-}"
release_url="${release_url%/}"

# --- Refusals: cheap checks, before anything is built or written.
[ -n "$version" ] || refuse "no VERSION given: make release VERSION=x.y.z REGISTRY=registry.example.com/team"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || refuse "VERSION '$version' is not of the form x.y.z (digits only)"
[ "$(tr -d ' \n' <"$repo/VERSION")" = "$version" ] ||
    refuse "the file VERSION says $(tr -d ' \n' <"$repo/VERSION"), not $version: set it to $version and commit first"
[ -n "$registry" ] || refuse "REGISTRY is empty: install.yaml would name no registry (e.g. REGISTRY=registry.example.com/team)"
[[ "$registry" =~ ^[A-Za-z0-9.-]+(:[0-9]+)?(/[a-z0-9._-]+)*$ ]] ||
    refuse "REGISTRY '$registry' is not a registry host with an optional path (e.g. registry.example.com/team)"
placeholder_url=""
if [ -z "$release_url" ]; then
    release_url="https://example.invalid/nodeos-operator/releases/v$version"
    placeholder_url=yes
fi
[[ "$release_url" =~ ^https?://[^[:space:]\"]+$ ]] || refuse "RELEASE_URL '$release_url' is not an http(s) URL"
git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 || refuse "$repo is not a git work tree"
if [ "${ALLOW_DIRTY:-}" != 1 ]; then
    changes="$(git -C "$repo" status --porcelain | wc -l)"
    [ "$changes" -eq 0 ] ||
        refuse "the tree has uncommitted changes ($changes paths, see git status): commit them, or ALLOW_DIRTY=1 for a trial"
fi
command -v kubectl >/dev/null 2>&1 || refuse "kubectl is missing: it renders install.yaml"
if [ -n "${NODEOS_CONTAINER_ENGINE:-}" ] && [ "$NODEOS_CONTAINER_ENGINE" != podman ]; then
    refuse "the multi-arch archive is written with podman, not $NODEOS_CONTAINER_ENGINE"
fi
for tool in cmake ninja aarch64-linux-gnu-g++ aarch64-linux-gnu-strip podman; do
    command -v "$tool" >/dev/null 2>&1 ||
        refuse "$tool is missing: scripts/install-deps.sh, then with cross-arm64 and with image, installs it"
done
if [ -n "$placeholder_url" ]; then
    step "RELEASE_URL is not set: the krew manifest points at the placeholder $release_url"
fi
# shellcheck source=scripts/container-engine.sh
source "$repo/scripts/container-engine.sh"
NODEOS_CONTAINER_ENGINE=podman
choose_container_engine

started=$SECONDS
stage="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-release.XXXXXX")"
cleanup() {
    local program
    for program in nodeos-operator nodeos-agent; do
        podman manifest rm "localhost/$program-release-list:$version" >/dev/null 2>&1 || true
    done
    rm -rf "$stage"
}
trap cleanup EXIT
mkdir "$stage/out"
out="$stage/out"

export NODEOS_VERSION="$version"
# The commit's time stamps every archive entry and the SBOM: the same commit gives the same files.
SOURCE_DATE_EPOCH="$(git -C "$repo" log -1 --format=%ct)"
export SOURCE_DATE_EPOCH
readonly platforms="amd64 arm64"

# --- The programs that ship as archives: static, stripped, one pair per platform.
step "building kubectl-nodeos and nodeos-validate for amd64 and arm64"
cmake -S "$repo" -B "$repo/build-release-amd64" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DNODEOS_SMALL_BINARY=ON -DNODEOS_PROGRAMS_ONLY=ON -DNODEOS_BUILD_BENCH=OFF \
    -DNODEOS_VERSION="$version" >/dev/null
cmake --build "$repo/build-release-amd64" --target kubectl-nodeos nodeos-validate >/dev/null
"$repo/scripts/cross-build.sh" "$repo/build-release-arm64" kubectl-nodeos nodeos-validate >/dev/null

# One archive per program and platform; entries sorted, owned by 0:0, dated by the commit.
pack() {
    local program="$1" arch="$2" dir="$stage/$1-$2"
    mkdir -p "$dir"
    case "$arch" in
        amd64) strip -o "$dir/$program" "$repo/build-release-amd64/bin/$program" ;;
        arm64) aarch64-linux-gnu-strip -o "$dir/$program" "$repo/build-release-arm64/bin/$program" ;;
    esac
    chmod 0755 "$dir/$program"
    tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
        -C "$dir" -cf - "$program" | gzip -9n >"$out/${program}_${version}_linux_$arch.tar.gz"
}
for arch in $platforms; do
    pack kubectl-nodeos "$arch"
    pack nodeos-validate "$arch"
done
# The programs must say the version they ship as; the arm64 ones under the emulator where it is.
check_version() {
    local arch="$1" program="$2" shown
    shift 2
    local run=("$stage/$program-$arch/$program")
    if [ "$arch" = arm64 ]; then
        command -v qemu-aarch64-static >/dev/null 2>&1 || return 0
        run=(qemu-aarch64-static "${run[@]}")
    fi
    shown="$("${run[@]}" "$@" 2>&1 || true)"
    [[ "$shown" == *" $version"* ]] || fail "the $arch $program $* shows '$shown', not $version"
}
for arch in $platforms; do
    check_version "$arch" nodeos-validate --version
    check_version "$arch" kubectl-nodeos version --client
done

# --- The images: the operator's and the node agent's, one per platform each, checked, then each
# program's two under one index in an OCI archive.
readonly max_image_bytes=20000000
image_sizes=""
# The same engine settings as scripts/image.sh settles on, for the podman calls made here.
"$repo/scripts/make-base-image.sh"
settle_engine_settings docker.io/library/debian:12 || fail "podman cannot run containers here"
build_images() {
    local program="$1" arch tag label size container
    shift
    inspect() { podman image inspect --format "$1" "$tag"; }
    for arch in $platforms; do
        step "building the linux/$arch image of $program"
        tag="localhost/$program-release:$version-$arch"
        "$repo/scripts/image.sh" "$@" --platform "linux/$arch" "$tag" >"$stage/image-$program-$arch.log" 2>&1 ||
            { tail -n 30 "$stage/image-$program-$arch.log" >&2; fail "the linux/$arch image of $program did not build"; }
        [ "$(inspect '{{.Architecture}}')" = "$arch" ] || fail "the linux/$arch image of $program is for $(inspect '{{.Architecture}}')"
        label="$(inspect '{{index .Config.Labels "org.opencontainers.image.version"}}')"
        [ "$label" = "$version" ] || fail "the linux/$arch image of $program is labelled version '$label', not $version"
        size="$(inspect '{{.Size}}')"
        [ "$size" -le "$max_image_bytes" ] || fail "the linux/$arch image of $program is $size bytes, more than $max_image_bytes"
        image_sizes+=" $program linux/$arch $size bytes;"
        container="$(podman create "$tag" 2>/dev/null)" || fail "cannot open the linux/$arch image of $program"
        podman cp "$container:/sbom.spdx.json" "$stage/sbom-$program-$arch.spdx.json" ||
            { podman rm -f "$container" >/dev/null; fail "the linux/$arch image of $program holds no /sbom.spdx.json"; }
        podman rm -f "$container" >/dev/null
    done
}
write_archive() {
    local program="$1" arch archive top nested platform_list
    local list="localhost/$program-release-list:$version"
    step "writing the multi-arch archive of $program"
    archive="$out/$program-$version.oci.tar"
    podman manifest rm "$list" >/dev/null 2>&1 || true
    podman manifest create "$list" >/dev/null
    for arch in $platforms; do
        podman manifest add "$list" "containers-storage:localhost/$program-release:$version-$arch" >/dev/null
    done
    podman manifest push --quiet --all --format oci "$list" "oci-archive:$archive:$registry/$program:$version" >/dev/null
    podman manifest rm "$list" >/dev/null 2>&1 || true
    # The archive's index names the image and holds an index of both platforms.
    top="$(tar -xOf "$archive" index.json)"
    [[ "$top" == *"\"org.opencontainers.image.ref.name\":\"$registry/$program:$version\""* ]] ||
        fail "the archive's index does not name $registry/$program:$version"
    nested="$(sed -n 's/.*"digest":"sha256:\([0-9a-f]*\)".*/\1/p' <<<"$top")"
    platform_list="$(tar -xOf "$archive" "blobs/sha256/$nested")"
    for arch in $platforms; do
        [[ "$platform_list" == *"\"architecture\":\"$arch\",\"os\":\"linux\""* ]] || fail "the archive of $program holds no linux/$arch image"
    done
    # And podman loads it: into a scratch store, so the machine's images stay as they were.
    podman --root "$stage/store" --runroot "$stage/run" --storage-driver vfs load -q -i "$archive" >"$stage/load.log" 2>&1 ||
        { cat "$stage/load.log" >&2; fail "podman load does not take the archive of $program"; }
}
build_images nodeos-operator
build_images nodeos-agent --agent
write_archive nodeos-operator
write_archive nodeos-agent

# --- The manifests: the repository's kustomization under an overlay that sets the image.
step "rendering install.yaml and crds.yaml"
mkdir -p "$stage/kustomize/base"
cp -r "$repo/deploy/." "$stage/kustomize/base/"
cat >"$stage/kustomize/kustomization.yaml" <<EOF
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources:
  - base
images:
  - name: nodeos-operator
    newName: $registry/nodeos-operator
    newTag: "$version"
EOF
kubectl kustomize "$stage/kustomize" >"$out/install.yaml"
images="$(sed -n 's/^ *image: *//p' "$out/install.yaml" | sort -u)"
[ "$images" = "$registry/nodeos-operator:$version" ] ||
    fail "install.yaml names the images '$(tr '\n' ' ' <<<"$images")', not $registry/nodeos-operator:$version"
crd_files="$(sed -n 's/^ *- *\(crds\/[^ ]*\.yaml\) *$/\1/p' "$repo/deploy/kustomization.yaml")"
[ -n "$crd_files" ] || fail "deploy/kustomization.yaml lists no crds/ files"
# The resource definitions alone: the same files under a kustomization of their own.
mkdir -p "$stage/kustomize/crds"
cp -r "$repo/deploy/crds" "$stage/kustomize/crds/"
{
    echo "apiVersion: kustomize.config.k8s.io/v1beta1"
    echo "kind: Kustomization"
    echo "resources:"
    sed 's/^/  - /' <<<"$crd_files"
} >"$stage/kustomize/crds/kustomization.yaml"
kubectl kustomize "$stage/kustomize/crds" >"$out/crds.yaml"
[ "$(grep -c '^kind: CustomResourceDefinition$' "$out/crds.yaml")" -eq "$(wc -l <<<"$crd_files")" ] ||
    fail "crds.yaml does not hold the $(wc -l <<<"$crd_files") resource definitions"
# The node agents of one node group: deploy/agent with the agent's image set.
mkdir -p "$stage/kustomize/agent"
{
    echo "apiVersion: kustomize.config.k8s.io/v1beta1"
    echo "kind: Kustomization"
    echo "resources:"
    echo "  - ../base/agent"
    echo "images:"
    echo "  - name: nodeos-agent"
    echo "    newName: $registry/nodeos-agent"
    echo "    newTag: \"$version\""
} >"$stage/kustomize/agent/kustomization.yaml"
kubectl kustomize "$stage/kustomize/agent" >"$out/agent.yaml"
images="$(sed -n 's/^ *image: *//p' "$out/agent.yaml" | sort -u)"
[ "$images" = "$registry/nodeos-agent:$version" ] ||
    fail "agent.yaml names the images '$(tr '\n' ' ' <<<"$images")', not $registry/nodeos-agent:$version"
# Another node group from the release's two files, as the README's *Install a release* shows it.
cp "$repo/deploy/agent/group/group.yaml" "$out/agent-group.yaml"
mkdir -p "$stage/kustomize/trial-group"
cp "$out/agent.yaml" "$out/agent-group.yaml" "$stage/kustomize/trial-group/"
printf 'namespace: trial-group\nresources:\n  - agent.yaml\ntransformers:\n  - agent-group.yaml\n' \
    >"$stage/kustomize/trial-group/kustomization.yaml"
kubectl kustomize "$stage/kustomize/trial-group" >"$stage/trial-group.yaml"
! grep -q 'nodeos-nodes' "$stage/trial-group.yaml" ||
    fail "agent-group.yaml leaves the group nodeos-nodes in another group's manifests"

# --- The krew manifest, the SBOM, the notes.
step "filling in the krew manifest, the SBOM and the release notes"
sha() { sha256sum "$out/$1" | cut -d' ' -f1; }
sed -e "s|@VERSION@|$version|g" -e "s|@RELEASE_URL@|$release_url|g" \
    -e "s|@SHA256_LINUX_AMD64@|$(sha "kubectl-nodeos_${version}_linux_amd64.tar.gz")|g" \
    -e "s|@SHA256_LINUX_ARM64@|$(sha "kubectl-nodeos_${version}_linux_arm64.tar.gz")|g" \
    "$repo/deploy/krew/nodeos.yaml" >"$out/nodeos.yaml"
if grep -n '@[A-Z0-9_]*@' "$out/nodeos.yaml" >&2; then fail "placeholders left in the krew manifest"; fi

for program in nodeos-operator nodeos-agent; do
    "$repo/scripts/sbom.sh" merge "$program-$version" \
        "$release_url/spdx/$program-$version-$(grep -h '^    {' "$stage"/sbom-"$program"-*.spdx.json | LC_ALL=C sort | sha256sum | cut -c1-16)" \
        "$stage"/sbom-"$program"-*.spdx.json >"$out/sbom-${program#nodeos-}.spdx.json"
done
mv "$out/sbom-operator.spdx.json" "$out/sbom.spdx.json"
"$repo/scripts/release-notes.sh" "$version" "$registry" >"$out/RELEASE-NOTES.md"

# --- The sums, checked, and the folder put in place as a whole.
(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
    xargs sha256sum >SHA256SUMS && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not check"
chmod 0644 "$out"/*
mkdir -p "$repo/dist"
rm -rf "$repo/dist/$version"
cp -r "$out" "$repo/dist/$version"

step "wrote dist/$version in $((SECONDS - started)) s; images:$image_sizes"
(cd "$repo/dist/$version" && ls -l --time-style=+ | tail -n +2 | awk '{ printf "  %10d  %s\n", $5, $NF }') >&2
