# Thin wrapper over CMake: the README's commands.
BUILD ?= build
JOBS ?= 2

.PHONY: all deps build test demo package clean bench bench-smoke

all: build

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# Benchmarks, in a Release build directory of their own: one table of
# figures, anchors, ratios and goals, also written to bench/RESULTS.md.
# bench-smoke runs everything once at the smallest size and judges no timing.
BENCH_BUILD ?= build-bench
bench: deps
	BENCH_BUILD=$(BENCH_BUILD) JOBS=$(JOBS) bench/run full

bench-smoke: deps
	BENCH_BUILD=$(BENCH_BUILD) JOBS=$(JOBS) bench/run smoke

demo: build
	scripts/demo

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
