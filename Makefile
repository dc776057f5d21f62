# Thin wrapper over CMake: installs what the build needs from Debian's packages, then builds.
BUILD ?= build
SAMPLE ?= sample
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
PACKAGES := cmake g++ make libhdf5-dev hdf5-tools zlib1g-dev libgtest-dev strace man-db python3 mount
# The archive recipes' tests run GNU parallel and a single-node Slurm cluster.
TEST_PACKAGES := parallel slurm-wlm munge
BENCH_PACKAGES := python3-h5py valgrind
# Passed to every CMake configure, e.g. make test CMAKE_ARGS=-DHDF5_ROOT=/opt/hdf5
CMAKE_ARGS ?=
STEM := $(SAMPLE)/FY3D_MERSI_GBAL_L1_20190101_0000_

.PHONY: deps build demo demo-sample test bench

deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing from Debian's packages:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

# CMake picks an optimised build type unless CMAKE_ARGS names one.
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j2

# The main job on a generated sample pair, then the coefficients it wrote.
demo: build
	@$(MAKE) --no-print-directory demo-sample

# The demo on an existing build: each block of h5dump output is headed by its granule and
# dataset, since h5dump names only the attribute.
demo-sample:
	rm -rf $(SAMPLE) && mkdir -p $(SAMPLE)
	$(BUILD)/tests/make_sample_granules $(SAMPLE)
	$(BUILD)/tool/fy-calattr $(STEM)0250M_MS.HDF $(STEM)1000M_MS.HDF
	@echo "fy-calattr finished with status 0. The coefficients now on the reflective datasets:"
	@for g in 0250M:EV_250_RefSB_b1 0250M:EV_250_RefSB_b2 0250M:EV_250_RefSB_b3 0250M:EV_250_RefSB_b4 \
	          1000M:EV_250_Aggr.1KM_RefSB 1000M:EV_1KM_RefSB; do \
	  file=$(STEM)$${g%%:*}_MS.HDF ds=$${g#*:}; \
	  echo; echo "== $$file, dataset $$ds =="; \
	  h5dump -a /$$ds/k0 -a /$$ds/k1 -a /$$ds/k2 $$file || exit 1; done

# The whole suite, then once more built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: EXTRA_PACKAGES += $(TEST_PACKAGES)
test: build
	cd $(BUILD) && ctest --output-on-failure -j2
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DCALATTR_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)-sanitize -j2
	cd $(BUILD)-sanitize && ctest --output-on-failure -j2

# fy-calattr against the floor (open and close only) and against h5py, on a real-size pair.
bench:
	$(MAKE) build EXTRA_PACKAGES="$(BENCH_PACKAGES)" CMAKE_ARGS="$(CMAKE_ARGS) -DCALATTR_BUILD_BENCH=ON"
	bench/run.sh $(BUILD)
