# The two commands of the README: `make demo` and `make test`. Both install what is missing.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

ifeq ($(CI),true)
  CMAKE_FLAGS += -DNODEOS_WERROR=ON
endif

.PHONY: all deps image-deps vm-deps cross-arm64 configure build test test-sanitizers bench demo vm-demo image image-agent fuzz soak release clean

all: build

deps:
	@./scripts/install-deps.sh

# The container tools (podman, runc, uidmap, debootstrap) that the image test needs on the host.
image-deps:
	@./scripts/install-deps.sh image

# QEMU, OVMF, GRUB and the image tools of the test machine (testing/vm).
vm-deps:
	@./scripts/install-deps.sh vm

# A real machine under QEMU (TCG without /dev/kvm): builds the A/B disk images when missing (cached
# outside the clone, keyed by what made them), boots 1.0 and rolls it to 2.0 through the operator,
# a NodeOS and the mTLS artefact server, with a real reboot; ends "node vm-1 runs 2.0, booted from
# root-b". NODEOS_VM_KEEP=DIR keeps the disk, the OVMF variables and the console log. Needs root.
vm-demo: build vm-deps
	@./testing/vm/vm-demo.sh $(BUILD)

# The operator and the plugin cross-compiled for arm64 into $(BUILD)-arm64 (ccache-covered, so a
# second run compiles only what changed), with the cross toolchain and qemu that the arm64 test
# runs them with. `make test` needs them; `make demo` and the image build do not.
cross-arm64:
	@./scripts/install-deps.sh cross-arm64
	@./scripts/cross-build.sh $(BUILD)-arm64 $(filter -DNODEOS_WERROR=%,$(CMAKE_FLAGS))

# Line tables and function names only (-g1): backtraces, perf and sanitizer reports keep files and
# lines, and a cold build compiles about a seventh faster than with full debug information.
DEBUG_INFO := -g1

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG_INFO) -DNDEBUG" -DNODEOS_SMALL_BINARY=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The whole test suite; with CI=true also the unit tests under ASan+UBSan and TSan, the integration
# tests against the ASan operator and test server, the chaos rollout and the scale test against the
# TSan ones, all with warnings as errors, and one short smoke run of every benchmark.
test: build image-deps cross-arm64
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
ifeq ($(CI),true)
	@$(MAKE) --no-print-directory test-sanitizers
	@NODEOS_BENCH_SMOKE=1 ./scripts/run-benchmarks.sh $(BUILD)
endif

# The unit tests under ASan+UBSan; then the integration tests of $(BUILD) (the short chaos rollout
# included) against the operator and the test server of that sanitizer build, failing on any
# sanitizer report they leave (tests whose timing cannot hold under the sanitizers are left out,
# SANITIZER_SKIP). Then under TSan: the unit tests of the code where threads meet, and the chaos
# rollout and the scale test of $(BUILD) against the TSan operator and test server, one after the
# other (each loads both cores), failing on any report in the same way. The node agents of the
# chaos rollout are this build's (the sanitizer runs take a program they do not build from it):
# the agent's one event loop is checked under ASan, and its TSan build would cost CI minutes.
SANITIZER_SKIP ?= $(shell cat testing/sanitizer/timing-tests.txt 2>/dev/null | grep -v '^\#' | paste -sd'|')
TSAN_UNIT_TESTS := loop_test logging_test cluster_test
TSAN_INTEGRATION_TESTS := ChaosRollout|OperatorAtScale
test-sanitizers: build
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) -DNODEOS_WERROR=ON \
	    -DNODEOS_SANITIZE=address,undefined -DNODEOS_UNIT_TESTS_ONLY=ON >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L unit --timeout 300
	@rm -rf $(BUILD)-asan/sanitizer-reports
	@cd $(BUILD) && NODEOS_TEST_BIN_DIR=$(abspath $(BUILD)-asan/bin) ctest --output-on-failure -j $(JOBS) \
	    -L integration -LE 'image|arm64' $(if $(SANITIZER_SKIP),-E '$(SANITIZER_SKIP)') --timeout 600; \
	    status=$$?; cd $(CURDIR) && ./scripts/check-sanitizer-reports.sh $(BUILD)-asan/sanitizer-reports \
	    $(BUILD)/Testing/Temporary/LastTest.log && exit $$status
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) -DNODEOS_WERROR=ON \
	    -DNODEOS_SANITIZE=thread -DNODEOS_UNIT_TESTS_ONLY=ON >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_UNIT_TESTS) nodeos-operator nodeos-testcluster
	@for t in $(TSAN_UNIT_TESTS); do echo "TSan: $$t"; $(BUILD)-tsan/tests/$$t --gtest_brief=1 || exit 1; done
	@rm -rf $(BUILD)-tsan/sanitizer-reports
	@cd $(BUILD) && NODEOS_TEST_BIN_DIR=$(abspath $(BUILD)-tsan/bin) ctest --output-on-failure \
	    -R '$(TSAN_INTEGRATION_TESTS)' --timeout 900; \
	    status=$$?; cd $(CURDIR) && ./scripts/check-sanitizer-reports.sh $(BUILD)-tsan/sanitizer-reports \
	    $(BUILD)/Testing/Temporary/LastTest.log && exit $$status

bench: build
	@./scripts/run-benchmarks.sh $(BUILD)

# The chaos rollout for SOAK_MINUTES minutes (default 30): rounds of faults against the real
# operator, judged from the server's history, and the operator's resident memory at the end at
# most 10% above its value after the first round. NODEOS_CHAOS_SEED picks other faults.
SOAK_MINUTES ?= 30
soak: build
	@NODEOS_SOAK_MINUTES=$(SOAK_MINUTES) $(BUILD)/tests/chaos_rollout_test

demo: build
	@./scripts/demo.sh $(BUILD)

# The operator image from the Dockerfile, with podman or docker (podman is installed when neither
# is). IMAGE names the tag, e.g. make image IMAGE=registry.example.com/nodeos-operator:1.0
IMAGE ?= nodeos-operator:latest
image:
	@command -v podman >/dev/null 2>&1 || command -v docker >/dev/null 2>&1 || ./scripts/install-deps.sh image
	@./scripts/image.sh $(IMAGE)

# The node agent's image, the same way: make image-agent AGENT_IMAGE=registry.example.com/nodeos-agent:1.0
AGENT_IMAGE ?= nodeos-agent:latest
image-agent:
	@command -v podman >/dev/null 2>&1 || command -v docker >/dev/null 2>&1 || ./scripts/install-deps.sh image
	@./scripts/image.sh --agent $(AGENT_IMAGE)

# Every fuzz target for FUZZ_SECONDS seconds each (default 600), built with clang and libFuzzer
# under ASan+UBSan in $(BUILD)-fuzz; see fuzz/README.md. `make test` only replays the corpora.
fuzz:
	@./scripts/install-deps.sh fuzz
	@./fuzz/run.sh $(BUILD)-fuzz

# A release into dist/$(VERSION)/ and nowhere else (docs/releasing.md): both images in one OCI
# archive, install.yaml with the image REGISTRY/nodeos-operator:VERSION, crds.yaml, the plugin and
# validator archives, the krew manifest with URIs under RELEASE_URL, the SBOM, the notes, SHA256SUMS.
#   make release VERSION=x.y.z REGISTRY=registry.example.com/team [RELEASE_URL=https://...] [ALLOW_DIRTY=1]
release:
	@REGISTRY='$(REGISTRY)' RELEASE_URL='$(RELEASE_URL)' ALLOW_DIRTY='$(ALLOW_DIRTY)' ./scripts/release.sh '$(VERSION)'

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-arm64
