#!/usr/bin/env bash
# fy-calattr is linked with HDF5 the way the configure step said: a static build that still
# needs the shared library would give up the start-up it is for without anyone noticing.
#
#   hdf5_linkage_test.sh READELF PROGRAM static|shared
readelf=$1 program=$2 expected=$3

needed=$("$readelf" -d "$program") || exit 1
linked=static
if grep -q 'NEEDED.*libhdf5' <<<"$needed"; then linked=shared; fi
[ "$linked" = "$expected" ] || { echo "fy-calattr uses the $linked HDF5 library, configured: $expected"; exit 1; }
