# Entry points for a new machine: `make demo` and `make test`.
JOBS   ?= $(shell nproc)
BUILD  ?= build
ASAN   ?= build-asan
TSAN   ?= build-tsan
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo sanitize bench bench-peers bench-quality clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Only the program and the libraries it links: the tests and benchmarks are `make test`'s.
demo: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target kestrum
	@scripts/run-demo $(BUILD)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer; then, against a oneTBB built
# for ThreadSanitizer (once, into $(TSAN)/onetbb), the whole suite and the demo under ThreadSanitizer.
sanitize: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=address -DKESTRUM_BUILD_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)
	scripts/build-tsan-tbb $(TSAN)/onetbb $(JOBS)
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=thread -DKESTRUM_BUILD_BENCH=OFF \
	  -DTBB_DIR=$(abspath $(TSAN))/onetbb/install/lib/cmake/TBB
	cmake --build $(TSAN) -j $(JOBS)
	scripts/sanitize-thread $(TSAN) $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@scripts/run-benchmarks $(BUILD)

# Kestrum beside X!Tandem on real data: wall time, peak memory and where the time goes, at 1
# and all threads (bench/peers/run-bench-peers). PEER_DATA=DIR: the peer data, made there when
# missing (default: $(BUILD)/peer-data). Not part of `make test`.
bench-peers: build
	cmake --build $(BUILD) -j $(JOBS) --target kestrum_phases
	@bench/peers/run-bench-peers $(BUILD) $(or $(PEER_DATA),$(BUILD)/peer-data)

# Identifications by setting on a real run against a target-decoy database, beside X!Tandem
# (bench/quality_sweep.py; writes bench/quality_sweep.txt). PEER_DATA=DIR: the peer data, made
# there when missing (default: $(BUILD)/peer-data).
bench-quality: build
	python3 bench/quality_sweep.py --build $(BUILD) --jobs $(JOBS) $(if $(PEER_DATA),--data $(PEER_DATA))

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN)
