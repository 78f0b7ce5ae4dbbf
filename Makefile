# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
FUZZ_RUNS ?= 20000
# ctest runs two tests a core: the end-to-end tests spend part of their time waiting on sockets, child processes
# and the other server, and one a core left a third of two cores idle.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# The sanitizer's allocator keeps the memory it freed rather than handing it back every few seconds, only to fault
# it in again: page faults were a fifth of a shard's time. It checks the same as before.
TEST_ASAN_OPTIONS = detect_leaks=1:allocator_release_to_os_interval_ms=-1
# Batched compilation of the sanitized and ThreadSanitizer builds (see docs/testing.md); UNITY=OFF compiles file by file.
UNITY ?= ON

.PHONY: setup run test build-test build-tsan test-tsan build-release bench selftest-time load load-e2e fuzz fuzz-smoke windows-check clean

setup:
	@bash scripts/setup.sh

build-release: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARBEK_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target harbek-server

# `make run` keeps one server's configuration and data in RUN_DIR; its first run writes them there.
RUN_DIR ?= local
SERVER_EXE = ./build/release/server/harbek-server

run: build-release
	@mkdir -p $(RUN_DIR)
	@if [ ! -f $(RUN_DIR)/harbek.toml ]; then \
	  $(SERVER_EXE) setup --non-interactive --config $(RUN_DIR)/harbek.toml --data-dir $(RUN_DIR)/data; \
	fi
	$(SERVER_EXE) run --config $(RUN_DIR)/harbek.toml

# One clang build serves the tests and the fuzzers, so the libraries compile once: under ASan and UBSan, with the
# coverage libFuzzer reads, and at -O1 so fuzzing keeps its speed. The test sources stay unoptimised (their
# CMakeLists add -O0); the fuzzers link libFuzzer and the test binaries do not. Line tables are all a sanitizer
# report needs; full debug information doubles the size of the objects.
TEST_CONFIGURE = cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DHARBEK_SANITIZE=ON -DHARBEK_FUZZ=ON -DHARBEK_UNITY=$(UNITY) -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only"

build-test: setup
	$(TEST_CONFIGURE)
	cmake --build build/test -j $(JOBS)

fuzz: setup
	$(TEST_CONFIGURE)
	cmake --build build/test -j $(JOBS) --target $$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$$//')

# Each fuzzer replays its seeds and then runs a fixed number of new inputs, so CI catches crashes.
FUZZ_SMOKE = set -e; for f in build/test/fuzz/*_fuzz; do \
	  name=$$(basename $$f); corpus=fuzz/corpus/$$name; \
	  mkdir -p build/test/fuzz/work/$$name; \
	  echo "fuzzing $$name for $(FUZZ_RUNS) runs"; \
	  $$f -runs=$(FUZZ_RUNS) -max_len=65536 -print_final_stats=0 build/test/fuzz/work/$$name $$corpus 2>build/test/fuzz/work/$$name.log \
	    || { tail -n 60 build/test/fuzz/work/$$name.log; exit 1; }; \
	done

fuzz-smoke: fuzz
	@$(FUZZ_SMOKE)

# The Windows service code is built only for Windows; a syntax-only cross compile keeps it from rotting.
windows-check: setup
	mkdir -p build/mingw/include && ln -sfn /usr/include/tl build/mingw/include/tl
	x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Werror -isystem build/mingw/include \
	  -iquote server/src -iquote core/src server/src/winservice/windows.cpp

# The tests that race threads or connections, under ThreadSanitizer. setarch -R: newer kernels' mmap
# randomisation can place memory where gcc 12's ThreadSanitizer does not expect it.
build-tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHARBEK_TSAN=ON -DHARBEK_UNITY=$(UNITY) \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
	cmake --build build/tsan -j $(JOBS) --target concurrency_tests

test-tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" setarch -R ctest --output-on-failure -j $(JOBS)

# The fuzz smoke runs share nothing with the tests, so they run while ctest does; their output follows ctest's,
# and ctest's summary is repeated last.
test: build-test windows-check test-tsan
	@( $(FUZZ_SMOKE) ) > build/test/fuzz/smoke.log 2>&1 & smoke=$$!; \
	( cd build/test && ASAN_OPTIONS=$(TEST_ASAN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(CTEST_JOBS) --output-log ctest.log ); tests=$$?; \
	wait $$smoke; fuzzed=$$?; cat build/test/fuzz/smoke.log; \
	if [ $$fuzzed -ne 0 ]; then echo "a fuzz smoke run failed"; fi; \
	grep -E '^[0-9]+% tests passed|^Total Test time' build/test/ctest.log; \
	[ $$tests -eq 0 ] && [ $$fuzzed -eq 0 ]

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARBEK_TESTS=OFF -DHARBEK_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done

# `harbek-server selftest` timed as an operator runs it: wall time, peak memory and Argon2id hashes, three runs.
selftest-time: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARBEK_TESTS=OFF -DHARBEK_BENCH=ON
	cmake --build build/bench -j $(JOBS) --target harbek-server
	bench/selftest_time.sh build/bench/server/harbek-server

# Sustained chat against a real server: 500 TLS clients, steady posting and a burst; about a minute.
load: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARBEK_TESTS=OFF -DHARBEK_BENCH=ON
	cmake --build build/bench -j $(JOBS) --target handlers_chat_load_bench
	build/bench/bench/handlers_chat_load_bench

# End to end: the real server as the command line starts it, pinned to one core, and a naive broadcast server
# of our own, each against 500 TLS clients in ten other processes; three runs, about eight minutes.
load-e2e: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARBEK_TESTS=OFF -DHARBEK_BENCH=ON
	cmake --build build/bench -j $(JOBS) --target harbek-server load_driver
	build/bench/bench/load_driver --server build/bench/server/harbek-server

clean:
	rm -rf build
