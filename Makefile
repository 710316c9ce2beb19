# Front door: each target installs the Debian packages it is missing, then builds.
BUILD ?= build
PYTHON := /usr/bin/python3
PACKAGES := g++ cmake ninja-build pkg-config libgmp-dev libmpfr-dev libfmt-dev libboost1.81-dev \
            libgtest-dev libgmock-dev libbenchmark-dev python3-dev python3-pytest \
            python3-pytest-timeout nlohmann-json3-dev

.PHONY: deps build demo test bench bench-tasks bench-relaxation asan clean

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

# Whole searches over the grounded tasks of ../shared/bench-tasks (BENCH_LIMIT seconds per run), in
# C++ and with the Python blind heuristic; e.g. make bench-tasks BENCH_TASKS_FLAGS="--quick" or
# BENCH_TASKS_FLAGS="--tasks sokoban-task15 --searches bfs,gbfs-hff". Both fail when a finished run's
# expansions or plan differ from bench/tasks/recorded_runs.csv. The Python scripts import the
# module and bench/tasks/grounded_task.py through PYTHONPATH.
BENCH_LIMIT ?= 10
BENCH_TASKS_FLAGS ?=
BENCH_PYTHON_FLAGS ?=
BENCH_PYTHONPATH = PYTHONPATH=$(BUILD)/python:bench/tasks

bench: build
	$(BUILD)/halvex_bench
	$(BENCH_PYTHONPATH) $(PYTHON) bench/tasks/bench_timeout.py
	$(MAKE) --no-print-directory bench-tasks

bench-tasks: build
	$(BUILD)/halvex_bench_tasks --limit $(BENCH_LIMIT) $(BENCH_TASKS_FLAGS)
	$(BENCH_PYTHONPATH) $(PYTHON) bench/tasks/python_blind.py --limit $(BENCH_LIMIT) $(BENCH_PYTHON_FLAGS)

# Delete-relaxation evaluations per second on the grounded tasks, against the reference planner's.
bench-relaxation: build
	$(BENCH_PYTHONPATH) $(PYTHON) bench/tasks/bench_relaxation.py

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer (any undefined behaviour ends
# the run). The interpreter is not built with them, so the runtimes (and the C++ runtime, whose
# exception entry points ASan intercepts) are preloaded. A hang fails the run instead of holding CI:
# each test program gets ASAN_RUN_LIMIT seconds in all (a whole run takes a few minutes), and each
# Python test ASAN_PYTEST_LIMIT, above what its child interpreters get, so that a hang that gives
# Python control back is reported by the test's name. `timeout` runs `env`, so the preloaded
# runtimes go to the tests alone.
SANITIZER_PRELOAD = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so) $$(gcc -print-file-name=libstdc++.so)
ASAN_RUN_LIMIT ?= 1800
ASAN_PYTEST_LIMIT ?= 600
asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVEX_ASAN=ON
	cmake --build $(BUILD)-asan -j
	timeout --kill-after=30 $(ASAN_RUN_LIMIT) env UBSAN_OPTIONS=print_stacktrace=1 $(BUILD)-asan/base_tests
	timeout --kill-after=30 $(ASAN_RUN_LIMIT) env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  LD_PRELOAD="$(SANITIZER_PRELOAD)" PYTHONPATH=$(BUILD)-asan/python \
	  $(PYTHON) -m pytest -q -p no:cacheprovider --timeout=$(ASAN_PYTEST_LIMIT) tests/python

clean:
	rm -rf $(BUILD)
