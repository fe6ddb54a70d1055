# make run   set up the machine, build, start the desktop program
# make test  set up the machine, build with sanitizers, run every test
# make bench build and run the benchmarks
# make bench-build  build the benchmarks only (CI keeps them building)
# make fuzz  build the fuzz targets with clang, run each FUZZ_SECONDS (60)
# make test-under-load  the suite pinned to two cores under CPU, disk and a second suite's load (not CI)
# make soak  two devices against the stand-in sync service for SOAK_ROUNDS (200) rounds (SOAK_SEED to replay)
JOBS  ?= $(shell nproc)
BUILD ?= build/release
TEST_BUILD ?= build/test
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
SOAK_ROUNDS ?= 200
SOAK_SEED ?=

.PHONY: setup build build-test run test test-under-load bench-build bench fuzz soak clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVY_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-test: setup
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVY_SANITIZE=ON -DQUORVY_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)

run: build
	bash scripts/install-desktop-entry $(BUILD)/src/Quorvy
	bash scripts/run-desktop $(BUILD)/src/Quorvy

test: build-test
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-under-load: setup
	TEST_BUILD=$(TEST_BUILD) bash scripts/test-under-load

bench-build: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVY_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS)

bench:
	bash scripts/setup --bench
	$(MAKE) bench-build
	bash scripts/run-benchmarks build/bench

fuzz: setup
	FUZZ_JOBS=$(JOBS) bash scripts/run-fuzz $(FUZZ_SECONDS)

soak: setup
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVY_SANITIZE=ON -DQUORVY_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS) --target soak-device
	QUORVY_SOURCE_DIR=$(CURDIR) python3 tests/soak/sync_two_devices.py --device $(TEST_BUILD)/tests/soak/soak-device \
	  --rounds $(SOAK_ROUNDS) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

clean:
	rm -rf build
