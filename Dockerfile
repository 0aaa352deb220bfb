# Builds the operator on Debian 12 and ships it alone in a slim Debian 12 image, run as a
# non-root user. Build from the repository root:  docker build -t nodeos-operator:latest .

FROM debian:12 AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN ./scripts/install-deps.sh && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DNODEOS_BUILD_BENCH=OFF \
 && cmake --build /build --target nodeos-operator -j "$(nproc)" \
 && strip /build/bin/nodeos-operator

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
        ca-certificates libssl3 libfmt9 libyaml-cpp0.7 \
        libboost-json1.81.0 libboost-url1.81.0 \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --system --gid 65532 nodeos \
 && useradd --system --uid 65532 --gid 65532 --no-create-home --shell /usr/sbin/nologin nodeos
COPY --from=build /build/bin/nodeos-operator /usr/local/bin/nodeos-operator
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/nodeos-operator"]
