# Thin wrapper over CMake: the README's commands.
BUILD ?= build
JOBS ?= 2

.PHONY: all deps build test demo package package-here clean bench bench-smoke test-asan test-tsan fuzz load soak \
	release-check chaos

all: build

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAS_TEST_SIDE_OPTIMIZATION=-O1

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	JOBS=$(JOBS) scripts/run-tests $(BUILD) --timeout 300

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, and
# under ThreadSanitizer, each in a build directory of its own.
test-asan: deps
	JOBS=$(JOBS) scripts/sanitized-test build-asan address,undefined

test-tsan: deps
	JOBS=$(JOBS) scripts/sanitized-test build-tsan thread

# The shipped programs in a Release tree of their own with every warning an
# error: an optimised build is warned of things a RelWithDebInfo one is not
# (GCC's -Wrestrict at -O3). The tests and fakes are built, and warned of,
# in the test tree.
release-check: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror >/dev/null
	cmake --build build-release -j$(JOBS) --target nas-agent nas-agentctl

# libFuzzer targets (clang++), each run for FUZZ_SECONDS from fuzz/corpus/.
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz

# The load test at full scale: 100,000 devices, a burst of 10,000 events.
LOAD_DEVICES ?= 100000
LOAD_EVENTS ?= 10000
load: build
	NAS_LOAD_DEVICES=$(LOAD_DEVICES) NAS_LOAD_EVENTS=$(LOAD_EVENTS) $(BUILD)/load_tests

# The agent against the simulated site for SOAK_MINUTES: memory and threads
# at start and end, and a verdict.
SOAK_MINUTES ?= 10
soak: build
	$(BUILD)/nas-soak $(SOAK_MINUTES)

# The agent against a site under a seeded schedule of faults, once in each
# reconcile mode, with a checker's verdict; CHAOS_SEED unset: a new seed,
# printed.
CHAOS_MINUTES ?= 10
CHAOS_SEED ?=
chaos: build
	CHAOS_MINUTES=$(CHAOS_MINUTES) CHAOS_SEED="$(CHAOS_SEED)" BUILD=$(BUILD) scripts/chaos

# Benchmarks, in a Release build directory of their own: one table of
# figures, anchors, ratios and goals, also written to bench/RESULTS.md.
# bench-smoke runs everything once at the smallest size and judges no timing.
BENCH_BUILD ?= build-bench
BENCH_BUILD_TYPE ?= Release
bench: deps
	BENCH_BUILD=$(BENCH_BUILD) BENCH_BUILD_TYPE=$(BENCH_BUILD_TYPE) JOBS=$(JOBS) bench/run full

bench-smoke: deps
	BENCH_BUILD=$(BENCH_BUILD) BENCH_BUILD_TYPE=$(BENCH_BUILD_TYPE) JOBS=$(JOBS) bench/run smoke

# The demo needs only the agent, nas-agentctl and the simulator.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target nas-agent nas-agentctl nas-sim
	BUILD=$(BUILD) scripts/demo

# The .deb and its -dbgsym .ddeb: only what goes into them is built. With
# ARCH=arm64 or ARCH=armhf, cross-built in a Debian 12 root of its own, into
# build-ARCH (scripts/cross-package).
ARCH ?=
package: deps
	@if [ -n "$(ARCH)" ] && [ "$(ARCH)" != "$$(dpkg --print-architecture)" ]; then \
	  JOBS=$(JOBS) scripts/cross-package $(ARCH); \
	else \
	  $(MAKE) --no-print-directory package-here; \
	fi

package-here: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target nas-agent nas-agentctl nas_packaged_docs
	scripts/package $(BUILD)

clean:
	rm -rf $(BUILD)
