# Entry point: make run, make test, make bench, make lint. Every target
# installs the Debian packages it needs first, when any is missing.

ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
DEBUG_DIR := $(ROOT)/target/debug
RELEASE_DIR := $(ROOT)/target/release
ASAN_DIR := $(ROOT)/target/asan
TSAN_DIR := $(ROOT)/target/tsan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=
# CARDS=0,1,2,3 on make build (or run, test): ctest hands the hardware tests
# out over those cards. A setting of the build tree, kept until changed;
# CARDS= goes back to one card.
ifneq ($(origin CARDS),undefined)
CARDS_SETTING := -DVRK_CARDS=$(CARDS)
endif

# What the build and its tests need from Debian.
DEB_PACKAGES := g++ cmake ninja-build pkg-config capnproto libcapnp-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-utils ncurses-bin ncurses-base \
  librsvg2-bin netpbm libexpat1-dev libsqlite3-dev libpq-dev postgresql sqlite3 python3-jsonschema
# What the tests on a live Slurm cluster start (make test-slurm).
SLURM_PACKAGES := slurmctld slurmd slurm-client munge

.PHONY: deps configure build run test test-slurm test-asan test-tsan bench fuzz profile dist install lint lint-format lint-tidy format clean

deps:
	@$(ROOT)/.ci/install-deps $(DEB_PACKAGES)

$(DEBUG_DIR)/build.ninja: | deps
	cmake -S $(ROOT) -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CARDS_SETTING)

# The configured debug tree, with CARDS applied when given.
configure: deps $(DEBUG_DIR)/build.ninja
	$(if $(CARDS_SETTING),cmake -S $(ROOT) -B $(DEBUG_DIR) $(CARDS_SETTING) >/dev/null)

build: configure
	cmake --build $(DEBUG_DIR) -j $(JOBS)

# Only the suite, its runners and the libraries they link: no unit test or
# benchmark.
run: configure
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target hardware_e2e
	$(DEBUG_DIR)/hardware_e2e $(ARGS)

# A build with CARDS has cards.json, which ctest must be given: without it,
# ctest ignores the hardware tests' resource groups and runs them at once.
# The tests on a live Slurm cluster (label slurm) are test-slurm's.
test: build
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) -LE slurm $$(test -f cards.json && echo --resource-spec-file cards.json)

# The relocatable tree's suite on a Slurm cluster of four nodes that each
# test starts on this machine, as root (crates/vrk-slurm/tests/cluster.h).
test-slurm: build
	@$(ROOT)/.ci/install-deps $(SLURM_PACKAGES)
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) -L slurm

test-asan: deps
	cmake -S $(ROOT) -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRK_SANITIZE=address
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) -LE slurm

test-tsan: deps
	cmake -S $(ROOT) -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVRK_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -LE slurm

bench: deps
	@$(ROOT)/.ci/install-deps python3
	cmake -S $(ROOT) -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVRK_BUILD_TESTS=OFF -DVRK_BUILD_BENCHMARKS=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	$(ROOT)/bench/run $(RELEASE_DIR)

# The relocatable tree (cmake/vrk_dist.cmake), from the debug tree: only
# what the tree holds is built, and the programs are stripped on the way.
# make install PREFIX=/opt/vrk writes it there; make dist packs it as
# target/dist/vrk-hardware-e2e.tar.gz, which unpacks to vrk-hardware-e2e/.
DIST_DIR := $(ROOT)/target/dist
DIST_NAME := vrk-hardware-e2e
PREFIX ?=

install: configure
	$(if $(PREFIX),,$(error make install needs PREFIX, the folder of the tree, e.g. PREFIX=/opt/vrk))
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target vrk_tree
	cmake --install $(DEBUG_DIR) --prefix $(abspath $(PREFIX)) --strip

dist: configure
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target vrk_tree
	rm -rf $(DIST_DIR)/$(DIST_NAME) $(DIST_DIR)/$(DIST_NAME).tar.gz
	cmake --install $(DEBUG_DIR) --prefix $(DIST_DIR)/$(DIST_NAME) --strip
	tar -C $(DIST_DIR) --sort=name --owner=0 --group=0 --numeric-owner -czf $(DIST_DIR)/$(DIST_NAME).tar.gz $(DIST_NAME)
	@echo "$(DIST_DIR)/$(DIST_NAME).tar.gz"

# Each fuzz target for FUZZ_SECONDS, built with clang and libFuzzer.
FUZZ_SECONDS ?= 60
fuzz: deps
	@$(ROOT)/.ci/install-deps clang libclang-rt-14-dev
	$(ROOT)/fuzz/run $(ROOT)/target/fuzz $(FUZZ_SECONDS)

# The formatter and the linter: Debian's LLVM 16 tools, configured by
# .clang-format and .clang-tidy at the root. The C++ sources are every .cpp
# and .h that git tracks, or would track (new files not ignored).
CLANG_FORMAT := clang-format-16
CLANG_TIDY := clang-tidy-16
LINT_DIR := $(ROOT)/target/lint
CPP_SOURCES = $(wildcard $(addprefix $(ROOT)/,$(shell cd $(ROOT) && \
  git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')))

# Both checks, each run whatever the other found; fails when either does.
lint:
	@status=0; \
	$(MAKE) --no-print-directory -f $(ROOT)/Makefile lint-format || status=1; \
	$(MAKE) --no-print-directory -f $(ROOT)/Makefile lint-tidy || status=1; \
	exit $$status

# Formatting only: lists every line the formatter would change and fails if
# there is one. Needs no build.
lint-format:
	@$(ROOT)/.ci/install-deps $(CLANG_FORMAT)
	@cd $(ROOT) && $(CLANG_FORMAT) --dry-run -Werror $(patsubst $(ROOT)/%,%,$(CPP_SOURCES))

# clang-tidy over every C++ source of the tree, tests and benchmarks
# included, from the compilation database of a tree of its own. Only the
# generated Cap'n Proto sources are built there. lint/clang16_compat.h lets
# clang 16 parse Cap'n Proto's headers (see there). The tests' sources get
# every check but the static analyzer: its paths through GoogleTest's
# macros took three times all the other checks on a test file, and the
# tests run under the sanitizers besides; the code they test gets it all.
TIDY := run-$(CLANG_TIDY) -p $(LINT_DIR) -clang-tidy-binary $(CLANG_TIDY) -j $(JOBS) -quiet \
  -extra-arg=-include$(ROOT)/lint/clang16_compat.h
lint-tidy: deps
	@$(ROOT)/.ci/install-deps $(CLANG_TIDY)
	cmake -S $(ROOT) -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVRK_BUILD_TESTS=ON -DVRK_BUILD_BENCHMARKS=ON >/dev/null
	cmake --build $(LINT_DIR) --target vrk_profile_capnp
	@status=0; \
	$(TIDY) '^$(ROOT)/(bench/|crates/[^/]+/(?!tests/))' || status=1; \
	$(TIDY) -checks='-clang-analyzer-*' '^$(ROOT)/crates/[^/]+/tests/' || status=1; \
	exit $$status

# Rewrites the C++ sources in the project's format.
format:
	@$(ROOT)/.ci/install-deps $(CLANG_FORMAT)
	@cd $(ROOT) && $(CLANG_FORMAT) -i $(patsubst $(ROOT)/%,%,$(CPP_SOURCES))

# The GEMM runner's cycle profile on the simulated card, and what
# vrk-profile shows of it, all in target/profile/. Builds only the two
# programs it runs.
PROFILE_DIR := $(ROOT)/target/profile
GEMM_DIMENSION ?= 128
profile: configure
	cmake --build $(DEBUG_DIR) -j $(JOBS) --target vrk-gemm-e2e vrk-profile
	mkdir -p $(PROFILE_DIR)
	VRK_GEMM_DIMENSION=$(GEMM_DIMENSION) VRK_PROFILE_OUTPUT=$(PROFILE_DIR)/gemm.capnp $(DEBUG_DIR)/vrk-gemm-e2e
	$(DEBUG_DIR)/vrk-profile summary $(PROFILE_DIR)/gemm.capnp > $(PROFILE_DIR)/summary.txt
	$(DEBUG_DIR)/vrk-profile summary --json $(PROFILE_DIR)/gemm.capnp > $(PROFILE_DIR)/summary.json
	$(DEBUG_DIR)/vrk-profile trace $(PROFILE_DIR)/gemm.capnp -o $(PROFILE_DIR)/trace.json
	$(DEBUG_DIR)/vrk-profile trace --format speedscope $(PROFILE_DIR)/gemm.capnp -o $(PROFILE_DIR)/trace.speedscope.json
	$(DEBUG_DIR)/vrk-profile heatmap $(PROFILE_DIR)/gemm.capnp -o $(PROFILE_DIR)/heatmap.svg
	@cat $(PROFILE_DIR)/summary.txt
	@echo
	@echo "trace (Perfetto UI, chrome://tracing, the developer tools' Performance panel): $(PROFILE_DIR)/trace.json"
	@echo "trace for speedscope, frames by operation: $(PROFILE_DIR)/trace.speedscope.json"
	@echo "heat map (any browser): $(PROFILE_DIR)/heatmap.svg"

clean:
	rm -rf $(ROOT)/target
