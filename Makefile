# Thin wrapper over CMake. `make test` and `make demo` work on a fresh Debian
# machine as root: both install what they need first.
JOBS ?= $(shell nproc)
BUILD := build/release
ASAN := build/asan
BENCH := build/bench
CMAKE_FLAGS ?=

.PHONY: all setup build build-asan test test-release test-asan demo bench clean format

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DERVM_SANITIZE=ON $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# A test that hangs fails on its own after TEST_TIMEOUT seconds, by name,
# instead of holding up the whole run.
TEST_TIMEOUT ?= 600

test-release: build
	cd $(BUILD) && ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

# Sanitizer reports abort the test that caused them, so they fail the run.
test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

# Two builds where the machine has the cores for it; on a small machine the
# sanitized build alone, which runs every test too, keeps CI short.
ifeq ($(shell [ $(JOBS) -lt 4 ] && echo small),small)
TEST_BUILDS := test-asan
else
TEST_BUILDS := test-release test-asan
endif

test: $(TEST_BUILDS)

demo: build
	@bash scripts/demo $(BUILD)

bench: setup
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DERVM_BUILD_BENCH=ON -DERVM_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH) -j $(JOBS)
	@bash scripts/bench $(BENCH)

format:
	find src app tests bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
