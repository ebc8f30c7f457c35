# Front door. `make run` and `make test` are the two set-up commands of a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD := build
TEST_BUILD := build-test
BENCH_BUILD := build-bench

.PHONY: deps build run test bench format clean tsan package package-check faults fuzz

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_TESTS=ON -DARDENTIS_SANITIZE=address
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# Debian package of the Release build: build/ardentis_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# Installs the package on this machine, checks it, and removes it again.
package-check: package
	@scripts/package-check $(BUILD)

# The fault suite in its long form (more kill rounds, more load) on the test build.
faults: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_TESTS=ON -DARDENTIS_SANITIZE=address
	cmake --build $(TEST_BUILD) -j $(JOBS) --target ardentis
	cd $(TEST_BUILD) && FAULTS_LONG=1 ctest --output-on-failure -R py_faults

# Thread sanitizer run of the concurrent parts (store, scheduler, delivery engine, server).
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARDENTIS_TESTS=ON -DARDENTIS_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -R 'store|discovery|api|log|Cron|Engine|Notif|Integrator|Channels|Script|Settings|Apply'

bench: deps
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
