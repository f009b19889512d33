# make test: install what is missing, build, run every test (plain build, then
#            the ASan+UBSan build, then the concurrency tests under TSan).
#            A stage that fails does not stop the next ones; make test fails
#            at the end and names every stage that failed.
# make test-plain / test-asan / test-tsan: one stage alone.
# make run:  build and run the system with its simulated peers.
JOBS ?= $(shell nproc)
# Recursive makes (cmake's build, the stages of make test) stay quiet about
# the folders they enter.
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST_FLAGS ?= --output-on-failure --timeout 900

.PHONY: all setup build test test-plain test-asan test-tsan bench run clean

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j$(JOBS)

test-plain: build
	cd build && ctest -j$(JOBS) $(CTEST_FLAGS)

test-asan: setup
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DQRVN_ASAN=ON -DQRVN_BENCH=OFF
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest -j$(JOBS) $(CTEST_FLAGS)

test-tsan: setup
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DQRVN_TSAN=ON -DQRVN_BENCH=OFF
	cmake --build build-tsan -j$(JOBS) --target tsan_tests
	cd build-tsan && ctest -j$(JOBS) -L tsan $(CTEST_FLAGS)

test:
	@failed=""; \
	for stage in test-plain test-asan test-tsan; do \
	  $(MAKE) --no-print-directory $$stage || failed="$$failed $$stage"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: failed stages:$$failed" >&2; exit 1; fi; \
	echo "make test: all stages passed"

bench: build
	bash scripts/bench.sh

run: build
	bash scripts/run.sh

clean:
	rm -rf build build-asan build-tsan
