# make run    install dependencies, build, and run Kestrune
# make test   install dependencies, build with sanitizers, and run every test
# make bench  install dependencies, build optimised, and run the benchmarks
# make soak   install dependencies, build optimised, and run the soak (about 10-25 minutes)
# make fuzz   install dependencies, build the libFuzzer targets with clang, and fuzz each
#             for FUZZ_SECONDS (FUZZ_TARGETS picks some); crash inputs land in
#             tests/fuzz/crashes/<target>/, which make test replays

BUILD_RUN   ?= build/release
BUILD_TEST  ?= build/test
BUILD_BENCH ?= build/bench
BUILD_SOAK  ?= build/soak
BUILD_FUZZ  ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= connect_line http_request_decoder content_decoding pattern_file injection_filter
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps run test bench soak fuzz screenshots build-run build-test build-bench build-soak build-fuzz clean format

all: build-run

deps:
	@scripts/install-deps

build-run: deps
	@cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_RUN) -j $(JOBS)

run: build-run
	@scripts/run-kestrune $(BUILD_RUN)

build-test: deps
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_TESTING_HOOKS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_TEST) -j $(JOBS)

test: build-test
	@cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

build-bench: deps
	@cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCH=ON -DKESTRUNE_TESTING_HOOKS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_BENCH) -j $(JOBS)

# Renders every window of the tray app in its main states to $(BUILD_TEST)/screenshots/.
screenshots: build-test
	@cmake --build $(BUILD_TEST) --target screenshots

bench: build-bench
	@scripts/run-benchmarks $(BUILD_BENCH)

# The soak's proxy honours the test-only overrides, so that it can intercept "localhost".
build-soak: deps
	@cmake -S . -B $(BUILD_SOAK) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_TESTING_HOOKS=ON -DKESTRUNE_BUILD_SOAK=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_SOAK) -j $(JOBS) --target kestrune kestrune-soak

soak: build-soak
	@scripts/run-soak $(BUILD_SOAK)

build-fuzz: deps
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON \
	  -DKESTRUNE_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	@scripts/run-fuzzers $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
