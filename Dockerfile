# The operator image: one static executable, the CA bundle and the few /etc files that name its
# user and its host lookups; no shell, no package manager, no OS packages. It runs as user 65532
# and needs no writable path, so a read-only root file system and no capabilities suit it.
# Build from the repository root:  scripts/image.sh [--platform linux/amd64|linux/arm64] TAG
# (or: make image), which fills the labels; a plain `docker build -t nodeos-operator .` works too.
# For either platform the build stage runs natively on the building machine and, for another
# architecture, cross-compiles; the final stage only copies, so no emulation is needed.

FROM --platform=$BUILDPLATFORM docker.io/library/debian:12 AS build
# Set by the engine from --platform (TARGETARCH) and from the building machine (BUILDARCH); both
# empty with an engine that sets neither, which builds for the machine itself.
ARG TARGETARCH
ARG BUILDARCH
WORKDIR /src
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN ./scripts/install-deps.sh \
 && if [ "${TARGETARCH:-$BUILDARCH}" != "$BUILDARCH" ]; then NODEOS_CROSS_ONLY=1 ./scripts/install-deps.sh "cross-$TARGETARCH"; fi \
 && rm -rf /var/lib/apt/lists/*
COPY . .
# The version built in (scripts/version.sh on the building machine; the context has no .git).
ARG VERSION=
# The compiler cache and the build folders (one per architecture) live in build cache mounts: a
# rebuild compiles only what changed, and the layer this step leaves holds only the files of the
# final image. -O2, not -O3: less code for the process to map.
RUN --mount=type=cache,target=/ccache,id=nodeos-operator-ccache,sharing=locked \
    --mount=type=cache,target=/build,id=nodeos-operator-build,sharing=locked \
    export CCACHE_DIR=/ccache \
 && case "${TARGETARCH:-$BUILDARCH}" in \
        "$BUILDARCH") toolchain="" strip=strip ;; \
        arm64) toolchain="-DCMAKE_TOOLCHAIN_FILE=/src/cmake/aarch64-linux-gnu.cmake" strip=aarch64-linux-gnu-strip ;; \
        *) echo "no cross build from $BUILDARCH to $TARGETARCH" >&2; exit 1 ;; \
    esac \
 && build="/build/${TARGETARCH:-native}" \
 && cmake -S . -B "$build" -G Ninja $toolchain -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DNODEOS_SMALL_BINARY=ON -DNODEOS_PROGRAMS_ONLY=ON -DNODEOS_BUILD_BENCH=OFF \
        -DNODEOS_VERSION="$VERSION" >/dev/null \
 && cmake --build "$build" --target nodeos-operator nodeos-agent \
 && mkdir -p /rootfs/etc/ssl/certs /rootfs-agent/etc/ssl/certs \
 && "$strip" -o /rootfs/nodeos-operator "$build/bin/nodeos-operator" \
 && "$strip" -o /rootfs-agent/nodeos-agent "$build/bin/nodeos-agent" \
 && cp /etc/ssl/certs/ca-certificates.crt /rootfs/etc/ssl/certs/ \
 && cp /etc/ssl/certs/ca-certificates.crt /rootfs-agent/etc/ssl/certs/ \
 && echo 'nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin' >/rootfs/etc/passwd \
 && echo 'nonroot:x:65532:' >/rootfs/etc/group \
 && echo 'hosts: files dns' >/rootfs/etc/nsswitch.conf \
 && echo 'hosts: files dns' >/rootfs-agent/etc/nsswitch.conf
# The image's SBOM, /sbom.spdx.json: the Debian packages linked and compiled into the executable,
# as the linker and the compiler's dependency records of the build above name them, with the
# versions of this stage (scripts/sbom.sh); and the package of the CA bundle.
RUN --mount=type=cache,target=/build,id=nodeos-operator-build,sharing=locked \
    scripts/sbom.sh spdx "/build/${TARGETARCH:-native}" nodeos-operator --contains ca-certificates \
        >/rootfs/sbom.spdx.json \
 && scripts/sbom.sh spdx "/build/${TARGETARCH:-native}" nodeos-agent --contains ca-certificates \
        >/rootfs-agent/sbom.spdx.json

# The node agent's image (`--target agent`): one static executable, the CA bundle (for image
# servers whose NodeOS names no CA) and its SBOM. It runs as root: it runs the host's hooks with
# the host's root as theirs, and its DaemonSet runs it privileged.
FROM scratch AS agent
ARG VERSION=dev
ARG REVISION=unknown
ARG SOURCE=unknown
LABEL org.opencontainers.image.title="nodeos-agent" \
      org.opencontainers.image.description="Acts on the nodes nodeos-operator marks: downloads, verifies, drains, installs, reboots, reports" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.source="${SOURCE}"
COPY --from=build /rootfs-agent/ /
ENTRYPOINT ["/nodeos-agent"]

# The operator's image, the last stage, so that a plain build without --target makes it.

FROM scratch
ARG VERSION=dev
ARG REVISION=unknown
ARG SOURCE=unknown
LABEL org.opencontainers.image.title="nodeos-operator" \
      org.opencontainers.image.description="Rolls OS upgrades and rollbacks over the nodes of a Kubernetes cluster" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.source="${SOURCE}"
COPY --from=build /rootfs/ /
USER 65532:65532
ENTRYPOINT ["/nodeos-operator"]
