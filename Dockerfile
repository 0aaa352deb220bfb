# The operator image: one static executable, the CA bundle and the few /etc files that name its
# user and its host lookups; no shell, no package manager, no OS packages. It runs as user 65532
# and needs no writable path, so a read-only root file system and no capabilities suit it.
# Build from the repository root:  scripts/image.sh  (or: make image), which fills the labels;
# a plain `docker build -t nodeos-operator .` works too.

FROM docker.io/library/debian:12 AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN ./scripts/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . .
# The compiler cache and the build folder live in build cache mounts: a rebuild compiles only what
# changed, and the layer this step leaves holds only the files of the final image. -O2, not -O3:
# less code for the process to map.
RUN --mount=type=cache,target=/ccache,id=nodeos-operator-ccache,sharing=locked \
    --mount=type=cache,target=/build,id=nodeos-operator-build,sharing=locked \
    export CCACHE_DIR=/ccache \
 && cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODEOS_SMALL_BINARY=ON \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DNODEOS_BUILD_BENCH=OFF >/dev/null \
 && cmake --build /build --target nodeos-operator \
 && mkdir -p /rootfs/etc/ssl/certs \
 && strip -o /rootfs/nodeos-operator /build/bin/nodeos-operator \
 && cp /etc/ssl/certs/ca-certificates.crt /rootfs/etc/ssl/certs/ \
 && echo 'nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin' >/rootfs/etc/passwd \
 && echo 'nonroot:x:65532:' >/rootfs/etc/group \
 && echo 'hosts: files dns' >/rootfs/etc/nsswitch.conf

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
