#!/usr/bin/env bash
# Which HDF5 configuring takes: the system's rather than a stray installation met first in
# PATH or CMAKE_PREFIX_PATH, and a clear refusal of a version the tool does not support.
#
#   hdf5_choice_test.sh CMAKE SOURCE_DIR
cmake=$1 source_dir=$2

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

# Configures the project without its tests into a fresh directory; the output is in $log.
log=$scratch/configure.log
configure() {
    local build=$scratch/build
    rm -rf "$build"
    "$cmake" -S "$source_dir" -B "$build" -DCALATTR_BUILD_TESTS=OFF "$@" >"$log" 2>&1
}
said() { tr -s ' \n' '  ' <"$log" | grep -qF "$1"; }

# A stray installation whose wrapper and CMake package both fail loudly when used.
stray=$scratch/stray
mkdir -p "$stray/bin" "$stray/lib/cmake/hdf5"
printf '#!/bin/sh\necho "stray h5cc used" >&2\nexit 1\n' >"$stray/bin/h5cc"
chmod +x "$stray/bin/h5cc"
echo 'message(FATAL_ERROR "stray hdf5-config.cmake used")' >"$stray/lib/cmake/hdf5/hdf5-config.cmake"

if [ -x /usr/bin/h5cc ]; then
    if ! PATH=$stray/bin:$PATH CMAKE_PREFIX_PATH=$stray configure; then
        cat "$log" >&2
        fail "configuring with a stray HDF5 first in PATH failed"
    fi
    said "Using HDF5" || fail "configuring did not say which HDF5 it uses"
    grep -q stray "$scratch/build/CMakeCache.txt" && fail "configuring took the stray HDF5"
else
    echo "SKIP: no system HDF5 (/usr/bin/h5cc) to prefer over a stray one"
fi

# Versions outside 1.10.7 to 1.10.x, 1.14 and 2.x are refused, naming the version found.
for version in 1.10.6 1.12.2 1.13.3 3.0.0; do
    fake=$scratch/hdf5-$version
    mkdir -p "$fake/include" "$fake/lib"
    : >"$fake/include/hdf5.h"
    echo "#define H5_VERSION \"$version\"" >"$fake/include/H5pubconf.h"
    : >"$fake/lib/libhdf5.so"
    if configure -DHDF5_ROOT="$fake"; then
        fail "HDF5 $version was accepted"
    elif ! said "HDF5 '$version' found" || ! said "builds only with HDF5 1.10.7 or a later 1.10, 1.14 or 2.x"; then
        cat "$log" >&2
        fail "HDF5 $version was refused without saying why"
    fi
done

finish hdf5_choice
