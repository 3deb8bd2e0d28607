# Quick start: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: run rt test deps build build-asan unit asan tsan clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON

$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_TSAN=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The runtime stub `tarvik` (no compiler) that --embed copies in front of a program.
rt: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tarvik_stub

run: build
	./$(BUILD)/tarvikvm examples/hello.tvs

# The I/O pool and reactor tests under ThreadSanitizer, in a build of their own.
tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The GoogleTest units of the release build alone (the tests labelled `unit`).
unit: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target unit_tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

ASAN_SUITE = cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UBSan.
asan: build-asan
	$(ASAN_SUITE)

# The threaded tests under ThreadSanitizer, then the release suite, then the same suite under
# AddressSanitizer and UBSan.
test: build build-asan tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(ASAN_SUITE)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
