# The two commands of the README: `make demo` and `make test`. Both install what is missing.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

ifeq ($(CI),true)
  CMAKE_FLAGS += -DNODEOS_WERROR=ON
endif

.PHONY: all deps configure build test test-sanitizers bench demo clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The whole test suite; with CI=true also the unit tests under ASan+UBSan and the loop's tests
# under TSan, all with warnings as errors, and one short smoke run of every benchmark.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
ifeq ($(CI),true)
	@$(MAKE) --no-print-directory test-sanitizers
	@NODEOS_BENCH_SMOKE=1 ./scripts/run-benchmarks.sh $(BUILD)
endif

test-sanitizers: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODEOS_WERROR=ON \
	    -DNODEOS_SANITIZE=address,undefined -DNODEOS_UNIT_TESTS_ONLY=ON >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L unit --timeout 300
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODEOS_WERROR=ON \
	    -DNODEOS_SANITIZE=thread -DNODEOS_UNIT_TESTS_ONLY=ON >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target loop_test logging_test
	@for t in loop_test logging_test; do echo "TSan: $$t"; $(BUILD)-tsan/tests/$$t --gtest_brief=1 || exit 1; done

bench: build
	@./scripts/run-benchmarks.sh $(BUILD)

demo: build
	@./scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
