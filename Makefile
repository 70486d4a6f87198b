# Two commands set everything up: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build run test test-unit test-gui test-sanitize fuzz fuzz-build bench clean

all: build

deps:
	@./scripts/install-deps --check >/dev/null 2>&1 || ./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/vemra-ai

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

test-gui: build
	cd $(BUILD) && ctest --output-on-failure -L gui

# The unit tests under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, in a build folder of their own. Not part of
# `make test`: it compiles everything a second time.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_TESTS := test_base test_platform test_config test_runtime test_core test_updater test_alloc_failure \
  fuzz_page_call_replay fuzz_budget_replay
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-sanitize: deps fuzz-build
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DZAVIK_SANITIZE=ON -DZAVIK_BUILD_BENCH=OFF >/dev/null
	@$(SANITIZE_ENV) cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target $(SANITIZE_TESTS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -L unit --timeout 600

# The libFuzzer target (clang, AddressSanitizer) in a build folder of its
# own. `fuzz-build` builds it and runs it once over the corpus, which is what
# test-sanitize does too, so that it cannot stop building unnoticed; `fuzz`
# then fuzzes for FUZZ_SECONDS, keeping what it finds in FUZZ_BUILD/corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 120
# Inputs up to 1 MiB, so that large calls (long arrays, wide objects) are
# fuzzed too, not only the default few kilobytes: the limit is the bound from
# the start (-len_control=0) rather than the largest seed's size, and a seed
# near it gives the mutations a large call to work on. Such a call takes a few
# seconds under the sanitizer, hence the time limit of one input. What fails
# (and inputs slower than 10 s) is written to FUZZ_BUILD.
FUZZ_MAX_LEN ?= 1048576
FUZZ_TIMEOUT ?= 30
FUZZ_CONFIGURE := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZAVIK_BUILD_FUZZ=ON -DZAVIK_BUILD_TESTS=OFF -DZAVIK_BUILD_BENCH=OFF

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) $(FUZZ_CONFIGURE) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_page_call fuzz_budget
	./$(FUZZ_BUILD)/fuzz/fuzz_page_call -runs=0 fuzz/corpus
	./$(FUZZ_BUILD)/fuzz/fuzz_budget -runs=0 fuzz/budget_corpus

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/corpus
	./$(FUZZ_BUILD)/fuzz/fuzz_page_call -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_TIMEOUT) -max_len=$(FUZZ_MAX_LEN) \
	  -len_control=0 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus fuzz/corpus
	@mkdir -p $(FUZZ_BUILD)/budget_corpus
	./$(FUZZ_BUILD)/fuzz/fuzz_budget -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_TIMEOUT) -max_len=4096 \
	  -artifact_prefix=$(FUZZ_BUILD)/budget- $(FUZZ_BUILD)/budget_corpus fuzz/budget_corpus

# Every benchmark runs, and the target fails naming each that failed.
bench: build
	@failed=""; for b in $(BUILD)/bench/bench_*; do echo "== $$b"; \
	  case $$b in *_page|*_bridge|*_startup) ./scripts/gui-env $$b ;; *) $$b ;; esac \
	    || { echo "== $$b failed (status $$?)"; failed="$$failed $${b##*/}"; }; done; \
	  if [ -n "$$failed" ]; then echo "make bench: failed:$$failed" >&2; exit 1; fi

clean:
	rm -rf $(BUILD)
