# Front door: each target installs the Debian packages it is missing, then builds.
BUILD ?= build
PYTHON := /usr/bin/python3
PACKAGES := g++ cmake ninja-build pkg-config libgmp-dev libmpfr-dev libfmt-dev libboost1.81-dev \
            libgtest-dev libgmock-dev libbenchmark-dev python3-dev python3-pytest \
            nlohmann-json3-dev

.PHONY: deps build demo test bench bench-tasks asan clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

test: build
	cd $(BUILD) && ctest --output-on-failure -j4

# Whole searches over the grounded tasks of ../shared/bench-tasks: e.g.
#   make bench-tasks BENCH_TASKS_FLAGS="--quick"   or   "--limit 30 --tasks sokoban-task15 --searches bfs"
# Fails when a finished run's expansions or plan differ from bench/tasks/recorded_runs.csv.
BENCH_TASKS_FLAGS ?= --limit 10

bench: build
	$(BUILD)/halvex_bench
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/bench_search.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/bench_timeout.py
	$(BUILD)/halvex_bench_tasks $(BENCH_TASKS_FLAGS)

bench-tasks: build
	$(BUILD)/halvex_bench_tasks $(BENCH_TASKS_FLAGS)

# Every test under AddressSanitizer. The interpreter is not built with it, so the runtime (and the
# C++ runtime, whose exception entry points it intercepts) are preloaded.
asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVEX_ASAN=ON
	cmake --build $(BUILD)-asan -j
	$(BUILD)-asan/base_tests
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  PYTHONPATH=$(BUILD)-asan/python $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

clean:
	rm -rf $(BUILD)
