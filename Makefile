# Two commands set everything up: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build run test test-unit test-gui bench clean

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

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; \
	  case $$b in *_page|*_bridge) ./scripts/gui-env $$b ;; *) $$b ;; esac; done

clean:
	rm -rf $(BUILD)
