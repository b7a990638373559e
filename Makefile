# make run   installs what the build needs, builds, and starts Kestrovia (headless without a display)
# make test  the same set-up, then the whole test suite

BUILD ?= build
JOBS ?= $(shell nproc)
TYPE ?= RelWithDebInfo
RUN_ARGS ?= --headless-ipc $(abspath $(BUILD))/kestrovia-ipc.sock

# Let ccache reuse objects across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Precompiled headers are cached only when ccache may trust their macros and timestamps.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps configure build run test test-asan test-tsan build-sanitizers check-sanitizer-builds bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) $(CMAKE_ARGS) >/dev/null

# TARGETS names what to build when not everything.
build: configure
	@cmake --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

run: build
	$(BUILD)/kestrovia $(RUN_ARGS)

# A case that fails is run once more before the suite fails: a few cases start real servers and processes,
# and a machine loaded by other work can starve them. A case that fails twice fails the suite.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer. Every check is on,
# but for UBSan's vptr check in the sources that use OpenCV: its libraries export no type information for the
# check to refer to (CMakeLists.txt). The programs and their children report into files, and a report fails
# its case (tests/support/in_run_root.sh); suppressions for system libraries are in tools/sanitizers/.
# Line tables (-g1) are all the reports need for their files and lines: with full debug information an
# unoptimised ASan build of the suite took over 15 GB of disk, every test program half a gigabyte.
ASAN_ARGS = BUILD=build-asan TYPE=Debug CMAKE_ARGS="-DKESTROVIA_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS_DEBUG=-g1"
TSAN_ARGS = BUILD=build-tsan TYPE=Debug CMAKE_ARGS="-DKESTROVIA_SANITIZE=thread -DCMAKE_CXX_FLAGS_DEBUG=-g1"

test-asan:
	$(MAKE) test $(ASAN_ARGS)

test-tsan:
	$(MAKE) test $(TSAN_ARGS)

# Both sanitizer builds whole, test programs and benchmarks included.
build-sanitizers:
	$(MAKE) build $(ASAN_ARGS) TARGETS="all benchmarks"
	$(MAKE) build $(TSAN_ARGS) TARGETS="all benchmarks"

# CI: both sanitizer builds still compile and link (their suites take longer than CI's run allows). Every
# source of the application under each sanitizer, both programs and one test program linked: about 40% of
# a whole sanitizer build's work and a sixth of its disk (each sanitized test program or benchmark is half
# a gigabyte). The test programs' own sources compile at -O0 in every build; what this leaves unchecked is
# a sanitized link of the other test programs and of the benchmarks (make build-sanitizers).
SANITIZER_CHECK_TARGETS = kestrovia kestrovia-mcp test_core
check-sanitizer-builds:
	$(MAKE) build $(ASAN_ARGS) TARGETS="$(SANITIZER_CHECK_TARGETS)"
	$(MAKE) build $(TSAN_ARGS) TARGETS="$(SANITIZER_CHECK_TARGETS)"

bench:
	@$(MAKE) --no-print-directory build TARGETS=benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan
