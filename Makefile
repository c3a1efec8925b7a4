# Thin wrapper over CMake: the README's commands.
BUILD ?= build
JOBS ?= 2

.PHONY: all deps build test demo package clean

all: build

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

demo: build
	scripts/demo

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
