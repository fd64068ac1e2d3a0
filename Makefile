# Entry points; CMake presets do the real work.
JOBS ?= $(shell nproc)
# The interop and e2e entries spend most of their time waiting on the agent and its peers (its
# start-up's packet-filter commands, handshakes, time-outs): one to a core keeps the cores less
# than a third busy, so they run two to a core. Three to a core saturated two busy cores and
# pushed scenes that give the agent seconds past their time-outs. Each e2e file has namespaces,
# mounts and ports of its own.
E2E_JOBS ?= $(shell echo $$(($(JOBS) * 2)))
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all setup build asan tsan test unit bench fuzz demo format clean

all: build

setup:
	./scripts/setup

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# The agent under ThreadSanitizer, with the e2e files of the proxy (the Kafka relay and the web
# front included), the assembled agent, the controller link and topology run on it; only what
# those files run is built. The watchdog's all-threads stack dump is left out: ThreadSanitizer
# holds back the signal it sends until a thread reaches a point of its own. Not part of
# `make test` (a third build): run it before resolving work on shared state.
TSAN_TARGETS = tollgate stavik_peer tollgate_drivers
tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -j $(JOBS)

# The project's test command: a short fuzzing run of every decoder of outside input, the e2e and
# interop suites on the release build, then the unit and e2e suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, built by the compiler that builds the shipped agent (a sanitizer
# report fails its test). The release build compiles only what its suites run: the unit tests
# run once, sanitized (`make unit` runs them on the release build).
test: setup asan
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target suite_programs
	./scripts/check_layers
	./scripts/check_coawait
	./scripts/fuzz
	ctest --preset default -LE unit -j $(E2E_JOBS)
	ctest --preset asan -L unit -j $(JOBS)
	ctest --preset asan -L e2e -j $(E2E_JOBS)

# A short tour of the agent against the stand-ins (needs root; see scripts/demo).
demo:
	./scripts/demo

unit: build
	ctest --preset default -L unit -j $(JOBS)

bench: build
	./scripts/setup bench
	cmake --build --preset default -j $(JOBS) --target benchmarks
	./scripts/bench

fuzz: setup
	FUZZ_SECONDS=$${FUZZ_SECONDS:-120} ./scripts/fuzz

format:
	./scripts/setup format
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
