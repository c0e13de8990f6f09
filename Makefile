# Two set-up commands: `make serve` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: serve test deps test-deps build build-test tsan format format-check bench clean

serve: deps build
	scripts/serve-default.sh $(BUILD_DIR)/hollin

test: test-deps build-test
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure --timeout 600 -j$(JOBS)

deps:
	scripts/install-deps.sh build

test-deps:
	scripts/install-deps.sh build test

# -O2 with debug symbols: GCC 12's -O3 raises false -Wrestrict alarms in libstdc++ code.
build:
	cmake -G Ninja -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLLIN_TESTS=OFF >/dev/null
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Tests run against the AddressSanitizer + UndefinedBehaviorSanitizer build.
build-test:
	cmake -G Ninja -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLLIN_SANITIZE=ON >/dev/null
	cmake --build $(TEST_BUILD_DIR) -j$(JOBS)

# The lock-free stack and the buffer pool under ThreadSanitizer: their concurrency tests only,
# kept out of `make test` as it needs its own instrumented build. Any reported race fails it.
tsan: deps
	cmake -G Ninja -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLLIN_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD_DIR) -j$(JOBS) --target util_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_BUILD_DIR)/tests/util/util_tests --gtest_filter='*Concurrent*'

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

bench: deps
	scripts/install-deps.sh build bench
	cmake -G Ninja -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHOLLIN_TESTS=OFF -DHOLLIN_BENCHMARKS=ON >/dev/null
	cmake --build build-bench -j$(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(TSAN_BUILD_DIR) build-bench
