# Front door. `make run` and `make test` are the two set-up commands of a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
# The tests spend much of their time waiting on timers, peers and child processes: twice as many
# at once as there are cores keeps the cores busy (two cores: 557 s at 2, 315 s at 4).
TEST_JOBS ?= $(shell echo $$(( 2 * $$(nproc) )))
# Compiler cache keys relative to the checkout, so every clone of the tree (and CI's) shares one
# cache on this machine.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
BUILD := build
TEST_BUILD := build-test
BENCH_BUILD := build-bench

.PHONY: deps test-deps build run test bench format clean tsan package package-check faults fuzz

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run

test: test-deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_TESTS=ON -DARDENTIS_SANITIZE=address
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# Debian package of the Release build: build/ardentis_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# Installs the package on this machine, checks it, and removes it again.
package-check: package
	@scripts/package-check $(BUILD)

# The fault suite in its long form (more kill rounds, more load) on the test build.
faults: test-deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_TESTS=ON -DARDENTIS_SANITIZE=address
	cmake --build $(TEST_BUILD) -j $(JOBS) --target ardentis
	cd $(TEST_BUILD) && FAULTS_LONG=1 ctest --output-on-failure -R py_faults

# ThreadSanitizer run of the test programs labelled "concurrency" in tests/CMakeLists.txt (store,
# server, logger, scheduler, task pool, deliveries, settings, discovery, outbound client, and the
# service's start-up and composition root).
tsan: test-deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_TESTS=ON -DARDENTIS_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	cd build-tsan && ctest --output-on-failure -j $(TEST_JOBS) -L concurrency

bench:
	@scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DARDENTIS_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@scripts/bench $(BENCH_BUILD)

# libFuzzer targets for every parser of outside input (clang only), each run FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
fuzz: deps
	@scripts/install-fuzz-deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz build-fuzz

format:
	find common ardentis collector tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD) build-tsan build-fuzz
