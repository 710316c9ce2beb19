# Front door: each target installs the Debian packages it is missing, then builds.
BUILD ?= build
PYTHON := /usr/bin/python3
PACKAGES := g++ cmake ninja-build pkg-config libgmp-dev libmpfr-dev libfmt-dev libboost1.81-dev \
            libgtest-dev libgmock-dev libbenchmark-dev python3-dev python3-pytest

.PHONY: deps build demo test bench clean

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

bench: build
	$(BUILD)/halvex_bench

clean:
	rm -rf $(BUILD)
