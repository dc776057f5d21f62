# Thin wrapper over CMake: installs what the build needs from Debian's packages, then builds.
# Only make itself is needed beforehand. The packages' services are neither started nor
# enabled (scripts/install-debian-packages): the tests start the daemons they need by hand.
BUILD ?= build
SAMPLE ?= sample
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
# What the tool and the demo need (h5dump, from hdf5-tools, shows what the demo wrote), then
# what the test suite needs besides.
DEMO_PACKAGES := cmake g++ make libhdf5-dev hdf5-tools zlib1g-dev
PACKAGES := $(DEMO_PACKAGES) libgtest-dev strace man-db python3 mount e2fsprogs
# The archive recipes' tests run GNU parallel and a single-node Slurm cluster.
TEST_PACKAGES := parallel slurm-wlm munge
BENCH_PACKAGES := python3-h5py valgrind
# Passed to every CMake configure, e.g. make test CMAKE_ARGS=-DHDF5_ROOT=/opt/hdf5
CMAKE_ARGS ?=

# Fetching and building other HDF5 versions from Debian's archive (.ci/hdf5-from-debian).
HDF5_SOURCE_PACKAGES := dpkg-dev xz-utils debian-archive-keyring
STEM := $(SAMPLE)/FY3B_MERSI_GBAL_L1_20110101_0000_

# The Debian package (make deb): what its build needs, then Debian's tools and lintian.
DEB_PACKAGES := cmake g++ make libhdf5-dev zlib1g-dev dpkg-dev debhelper lintian

.PHONY: deps build demo demo-sample test quick deb bench test-hdf5-1.14 test-hdf5-2 hdf5-source-deps

deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing from Debian's packages, with no service started or enabled:" $$missing; \
	  $(SUDO) scripts/install-debian-packages $$missing; \
	fi

# CMake picks an optimised build type unless CMAKE_ARGS names one. The tests are named on
# purpose: a build directory the demo configured has them off.
build: deps
	cmake -S . -B $(BUILD) -DCALATTR_BUILD_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j2

# The main job on a generated sample pair, then the coefficients it wrote. Only the tool and
# the sample generator are built, and only their packages installed: the test suite is
# neither configured nor compiled (make test turns it on again in the same directory).
demo:
	@$(MAKE) --no-print-directory deps PACKAGES="$(DEMO_PACKAGES)"
	cmake -S . -B $(BUILD) -DCALATTR_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD) -j2 --target fy-calattr make_sample_granules
	@$(MAKE) --no-print-directory demo-sample

# The demo on an existing build: each block of h5dump output is headed by its granule and
# dataset, since h5dump names only the attribute.
demo-sample:
	rm -rf $(SAMPLE) && mkdir -p $(SAMPLE)
	$(BUILD)/demo/make_sample_granules $(SAMPLE)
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

# The tests of what the tool does that run fast (label core), in the build make test uses: the
# loop of a change to the tool. Faults, packaging and the recipes are left to make test.
quick: build
	cd $(BUILD) && ctest --output-on-failure -j2 -L core

# The Debian package, built from a copy of the source tree in build-deb/ and checked by
# lintian (scripts/build-debian-package); the .deb is left there.
deb:
	@$(MAKE) --no-print-directory deps PACKAGES="$(DEB_PACKAGES)"
	scripts/build-debian-package build-deb

# fy-calattr against the floor (open and close only) and against h5py, on a real-size pair.
bench:
	$(MAKE) build EXTRA_PACKAGES="$(BENCH_PACKAGES)" CMAKE_ARGS="$(CMAKE_ARGS) -DCALATTR_BUILD_BENCH=ON"
	bench/run.sh $(BUILD)

# test-hdf5-VERSION: the whole suite against another HDF5, with that version's h5dump. The
# HDF5 is fetched by .ci/hdf5-from-debian (HDF5_FETCH_VERSION says how) into
# $(BUILD)-hdf5-VERSION/hdf5 once and reused; the project is configured with HDF5_ARGS_VERSION
# and built in $(BUILD)-hdf5-VERSION/project.
OTHER_HDF5 = $(abspath $(BUILD))-hdf5-$*
test-hdf5-1.14 test-hdf5-2: test-hdf5-%: hdf5-source-deps
	.ci/hdf5-from-debian $(HDF5_FETCH_$*) $(OTHER_HDF5)/hdf5
	cmake -S . -B $(OTHER_HDF5)/project -DCMAKE_BUILD_TYPE=RelWithDebInfo $(HDF5_ARGS_$*) $(CMAKE_ARGS)
	cmake --build $(OTHER_HDF5)/project -j2
	cd $(OTHER_HDF5)/project && ctest --output-on-failure -j2

# A prerequisite rather than a first command: the rules' commands are expanded before their
# first one runs, and HDF5_ARGS_2 asks dpkg-dev's dpkg-architecture.
hdf5-source-deps:
	$(MAKE) deps EXTRA_PACKAGES="$(HDF5_SOURCE_PACKAGES)"

# HDF5 1.14: Debian 13's, built from Debian's source package. CMake leaves directories inside
# the source tree out of installed programs' library search paths; the installed copy that
# the tests run needs this one.
HDF5_FETCH_1.14 = build trixie
HDF5_ARGS_1.14 = -DHDF5_ROOT=$(OTHER_HDF5)/hdf5/prefix -DCMAKE_INSTALL_RPATH=$(OTHER_HDF5)/hdf5/prefix/lib

# HDF5 2.x: Debian unstable's packages, unpacked and not installed, for this machine's
# architecture. Their C library is newer than the system's, so the programs are linked to
# start with unstable's loader and libraries, and h5dump is run through them.
HDF5_FETCH_2 = unpack sid
HDF5_2_ROOT = $(OTHER_HDF5)/hdf5/root
HDF5_ARGS_2 = -DHDF5_ROOT=$(HDF5_2_ROOT)/usr/lib/$(shell dpkg-architecture -qDEB_HOST_MULTIARCH)/hdf5/serial \
  -DHDF5_NO_FIND_PACKAGE_CONFIG_FILE=ON -DH5DUMP=$(HDF5_2_ROOT)/run/h5dump \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--allow-shlib-undefined -Wl,--dynamic-linker=$(HDF5_2_ROOT)/loader -Wl,--disable-new-dtags -Wl,-rpath,$$(cat $(HDF5_2_ROOT)/libs)"
