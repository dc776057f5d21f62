# Thin wrapper over CMake: installs what the build needs from Debian's packages, then builds.
BUILD ?= build
SAMPLE ?= sample
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
PACKAGES := cmake g++ make libhdf5-dev hdf5-tools zlib1g-dev libgtest-dev strace man-db python3 mount
BENCH_PACKAGES := python3-h5py valgrind
STEM := $(SAMPLE)/FY3D_MERSI_GBAL_L1_20190101_0000_

.PHONY: deps build demo test bench

deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing from Debian's packages:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j2

# The main job on a generated sample pair, then the coefficients it wrote.
demo: build
	rm -rf $(SAMPLE) && mkdir -p $(SAMPLE)
	$(BUILD)/tests/make_sample_granules $(SAMPLE)
	$(BUILD)/tool/fy-calattr $(STEM)0250M_MS.HDF $(STEM)1000M_MS.HDF
	@echo "fy-calattr finished with status 0. The coefficients now on the reflective datasets:"
	@for ds in EV_250_RefSB_b1 EV_250_RefSB_b2 EV_250_RefSB_b3 EV_250_RefSB_b4; do \
	  h5dump -a /$$ds/k0 -a /$$ds/k1 -a /$$ds/k2 $(STEM)0250M_MS.HDF; done
	@for ds in EV_250_Aggr.1KM_RefSB EV_1KM_RefSB; do \
	  h5dump -a /$$ds/k0 -a /$$ds/k1 -a /$$ds/k2 $(STEM)1000M_MS.HDF; done

# The whole suite, then once more built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	cd $(BUILD) && ctest --output-on-failure -j2
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DCALATTR_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j2
	cd $(BUILD)-sanitize && ctest --output-on-failure -j2

# fy-calattr against the floor (open and close only) and against h5py, on a real-size pair.
bench:
	$(MAKE) build EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	bench/run.sh $(BUILD)
