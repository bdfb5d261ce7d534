# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
JOBS   ?= $(shell nproc)
BUILD  ?= build
TBUILD ?= build-test

TSBUILD ?= build-tsan

.PHONY: run test tsan deps test-deps build build-test clean

deps:
	@sh cmake/install-deps.sh cmake/debian-packages.txt

test-deps:
	@sh cmake/install-deps.sh cmake/debian-packages.txt cmake/debian-test-packages.txt

# CMake is configured once; after that Ninja re-runs it by itself when a CMake file changes.
build: deps
	@[ -f $(BUILD)/build.ninja ] || \
		cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target kestrane

run: build
	@sh cmake/local-config.sh ./var/kestrane.yaml
	./$(BUILD)/kestrane serve -config var/kestrane.yaml

build-test: test-deps
	@[ -f $(TBUILD)/build.ninja ] || \
		cmake -S . -B $(TBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRANE_SANITIZE=ON
	cmake --build $(TBUILD) -j $(JOBS)

# Every test runs once: a retry would hide races and flaky peers. Twice as many tests run at
# once as there are cores: about half of the suites' time is waiting (for a peer, a check's
# interval, a browser), which a test beside it can use.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: build-test
	cd $(TBUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The engine and server tests under ThreadSanitizer (optional, not part of make test).
tsan: test-deps
	@[ -f $(TSBUILD)/build.ninja ] || \
		cmake -S . -B $(TSBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRANE_TSAN=ON
	cmake --build $(TSBUILD) -j $(JOBS) --target test_engine kestrane seed
	cd $(TSBUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
		--timeout 600 -R '^engine\.(Bus|BusPayload|Plan|PlanHelpers|Loop|Execute|Recognise|HTTPRoad|Pairing|Params|Service)$$'

clean:
	rm -rf $(BUILD) $(TBUILD) $(TSBUILD)
