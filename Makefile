# The two set-up commands of the README: make run and make test.
# Everything else here serves them (and the sanitizer runs of CI).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all deps build run test test-asan test-tsan bench package clean

all: build

deps:
	@bash scripts/install-deps.sh

build/build.ninja:
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

run: build
	./build/tessaret $(ARGS)

test: build
	cd build && ctest --output-on-failure -j 2 $(CTEST_ARGS)

# Address and undefined-behaviour sanitizers over the unit and fault tiers, and the capture
# tests of clocked sources.
build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARET_SANITIZE=address

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 2 -L 'unit|fault|capture'

# ThreadSanitizer over the tests that run threads against each other.
build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARET_SANITIZE=thread

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp ctest --output-on-failure -j 2 -L threads

# The Debian package, tessaret_<version>_<arch>.deb in this folder: the program alone, built
# in build-package/ without the tests, then packed by CPack. Install it with
# apt-get install ./tessaret_*.deb (README, "Installing the package").
build-package/build.ninja:
	cmake -S . -B build-package -G Ninja -DTESSARET_TESTS=OFF $(CMAKE_FLAGS)

package: deps build-package/build.ninja
	cmake --build build-package -j $(JOBS)
	rm -f build-package/tessaret_*.deb
	cd build-package && cpack -G DEB
	rm -f tessaret_*.deb
	cp build-package/tessaret_*.deb .

bench: build
	@echo "benchmarks are in build/bench/; see bench/README.md"

clean:
	rm -rf build build-asan build-tsan build-package tessaret_*.deb
