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
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-utils ncurses-bin ncurses-base

.PHONY: deps build run test test-asan test-tsan bench fuzz clean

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

clean:
	rm -rf $(ROOT)/target
