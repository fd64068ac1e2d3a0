# Entry points; CMake presets do the real work.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all setup build asan test unit bench fuzz demo format clean

all: build

setup:
	./scripts/setup

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# The project's test command: every suite on the release build, then the unit suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build asan
	ctest --preset default -j $(JOBS)
	ctest --preset asan -j $(JOBS)

unit: build
	ctest --preset default -L unit -j $(JOBS)

bench: build
	./scripts/bench

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
