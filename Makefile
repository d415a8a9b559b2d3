# Entry point: make run, make test, make bench. Every target installs the
# Debian packages the build needs first, when any is missing.

ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
DEBUG_DIR := $(ROOT)/target/debug
RELEASE_DIR := $(ROOT)/target/release
ASAN_DIR := $(ROOT)/target/asan
TSAN_DIR := $(ROOT)/target/tsan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

# What the build and its tests need from Debian.
DEB_PACKAGES := g++ cmake ninja-build pkg-config capnproto libcapnp-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-utils ncurses-bin ncurses-base \
  librsvg2-bin netpbm

.PHONY: deps build run test test-asan test-tsan bench fuzz profile clean

deps:
	@$(ROOT)/.ci/install-deps $(DEB_PACKAGES)

$(DEBUG_DIR)/build.ninja: | deps
	cmake -S $(ROOT) -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug

build: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)

run: build
	$(DEBUG_DIR)/hardware_e2e $(ARGS)

test: build
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S $(ROOT) -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRK_SANITIZE=address
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S $(ROOT) -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRK_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S $(ROOT) -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVRK_BUILD_TESTS=OFF -DVRK_BUILD_BENCHMARKS=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	$(ROOT)/bench/run $(RELEASE_DIR)

# Each fuzz target for FUZZ_SECONDS, built with clang and libFuzzer.
FUZZ_SECONDS ?= 60
fuzz: deps
	@$(ROOT)/.ci/install-deps clang libclang-rt-14-dev
	$(ROOT)/fuzz/run $(ROOT)/target/fuzz $(FUZZ_SECONDS)

# The GEMM runner's cycle profile on the simulated card, and what
# vrk-profile shows of it, all in target/profile/.
PROFILE_DIR := $(ROOT)/target/profile
GEMM_DIMENSION ?= 128
profile: build
	mkdir -p $(PROFILE_DIR)
	VRK_GEMM_DIMENSION=$(GEMM_DIMENSION) VRK_PROFILE_OUTPUT=$(PROFILE_DIR)/gemm.capnp $(DEBUG_DIR)/vrk-gemm-e2e
	$(DEBUG_DIR)/vrk-profile summary $(PROFILE_DIR)/gemm.capnp > $(PROFILE_DIR)/summary.txt
	$(DEBUG_DIR)/vrk-profile summary --json $(PROFILE_DIR)/gemm.capnp > $(PROFILE_DIR)/summary.json
	$(DEBUG_DIR)/vrk-profile trace $(PROFILE_DIR)/gemm.capnp -o $(PROFILE_DIR)/trace.json
	$(DEBUG_DIR)/vrk-profile heatmap $(PROFILE_DIR)/gemm.capnp -o $(PROFILE_DIR)/heatmap.svg
	@cat $(PROFILE_DIR)/summary.txt
	@echo
	@echo "trace (Perfetto UI, chrome://tracing, speedscope): $(PROFILE_DIR)/trace.json"
	@echo "heat map (any browser): $(PROFILE_DIR)/heatmap.svg"

clean:
	rm -rf $(ROOT)/target
