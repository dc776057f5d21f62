# Thin wrapper over CMake: installs what the build needs from Debian's packages, then builds.
# Only make itself is needed beforehand. The packages' services are neither started nor
# enabled (scripts/install-debian-packages): the tests start the daemons they need by hand.
BUILD ?= build
SAMPLE ?= sample
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
PACKAGES := cmake g++ make libhdf5-dev hdf5-tools zlib1g-dev libgtest-dev strace man-db python3 mount
# The archive recipes' tests run GNU parallel and a single-node Slurm cluster.
TEST_PACKAGES := parallel slurm-wlm munge
BENCH_PACKAGES := python3-h5py valgrind
# Passed to every CMake configure, e.g. make test CMAKE_ARGS=-DHDF5_ROOT=/opt/hdf5
CMAKE_ARGS ?=

# Fetching and building other HDF5 versions from Debian's archive (.ci/hdf5-from-debian).
HDF5_SOURCE_PACKAGES := dpkg-dev xz-utils debian-archive-keyring
HDF5_114 := $(abspath $(BUILD))-hdf5-1.14
HDF5_2 := $(abspath $(BUILD))-hdf5-2
HDF5_2_ROOT := $(HDF5_2)/hdf5/root
STEM := $(SAMPLE)/FY3B_MERSI_GBAL_L1_20110101_0000_

.PHONY: deps build demo demo-sample test bench test-hdf5-1.14 test-hdf5-2

deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing from Debian's packages, with no service started or enabled:" $$missing; \
	  $(SUDO) scripts/install-debian-packages $$missing; \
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

# The whole suite against HDF5 1.14 (Debian 13's, built from Debian's source package into
# $(HDF5_114)/hdf5 once and reused), with that version's h5dump. CMake leaves directories
# inside the source tree out of installed programs' library search paths; the installed copy
# that the tests run needs this one.
test-hdf5-1.14:
	$(MAKE) deps EXTRA_PACKAGES="$(HDF5_SOURCE_PACKAGES)"
	.ci/hdf5-from-debian build trixie $(HDF5_114)/hdf5
	cmake -S . -B $(HDF5_114)/project -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHDF5_ROOT=$(HDF5_114)/hdf5/prefix \
	  -DCMAKE_INSTALL_RPATH=$(HDF5_114)/hdf5/prefix/lib $(CMAKE_ARGS)
	cmake --build $(HDF5_114)/project -j2
	cd $(HDF5_114)/project && ctest --output-on-failure -j2

# The whole suite against HDF5 2.x: Debian unstable's packages, unpacked into $(HDF5_2)/hdf5
# and not installed. Their C library is newer than the system's, so the programs are linked
# to start with unstable's loader and libraries, and h5dump is run through them.
test-hdf5-2:
	$(MAKE) deps EXTRA_PACKAGES="$(HDF5_SOURCE_PACKAGES)"
	.ci/hdf5-from-debian unpack sid $(HDF5_2)/hdf5
	cmake -S . -B $(HDF5_2)/project -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHDF5_ROOT=$(HDF5_2_ROOT)/usr/lib/x86_64-linux-gnu/hdf5/serial \
	  -DHDF5_NO_FIND_PACKAGE_CONFIG_FILE=ON -DH5DUMP=$(HDF5_2_ROOT)/run/h5dump \
	  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--allow-shlib-undefined -Wl,--dynamic-linker=$(HDF5_2_ROOT)/loader -Wl,--disable-new-dtags -Wl,-rpath,$$(cat $(HDF5_2_ROOT)/libs)" $(CMAKE_ARGS)
	cmake --build $(HDF5_2)/project -j2
	cd $(HDF5_2)/project && ctest --output-on-failure -j2
