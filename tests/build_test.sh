#!/usr/bin/env bash
# What a user building by hand, or through the Makefile, gets: an optimised build by
# default, a build without the test tools when the tests are off, the benchmark only when
# asked for, CMAKE_ARGS passed to every configure, and a demo that names what it shows.
#
#   build_test.sh CMAKE SOURCE_DIR BUILD_DIR
cmake=$1 src=$2 build=$3

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

# configure DIR ARGS...: a fresh configure; its output in DIR.log.
configure() {
    "$cmake" -S "$src" -B "$1" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${@:2}" >"$1.log" 2>&1 ||
        fail "configure ${*:2} failed: $(tail -n 20 "$1.log")"
}
targets() {
    "$cmake" --build "$1" --target help 2>/dev/null
}

# A plain configure with the tests off finds neither GoogleTest nor the test programs, is
# optimised, and has no benchmark.
plain=$scratch/plain
configure "$plain" -DCALATTR_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$plain/CMakeCache.txt" ||
    fail "no optimised build type by default: $(grep CMAKE_BUILD_TYPE: "$plain/CMakeCache.txt")"
grep -A3 '"file": ".*tool/main.cpp"' "$plain/compile_commands.json" | grep -q -- ' -O2 ' ||
    grep -B3 '"file": ".*tool/main.cpp"' "$plain/compile_commands.json" | grep -q -- ' -O2 ' ||
    fail "the program is not compiled with -O2 by default"
for found in GTest H5DUMP STRACE SETPRIV; do
    grep -q "^$found[_A-Z]*:" "$plain/CMakeCache.txt" && fail "the plain build looked for $found"
done
targets "$plain" | grep -q ' fy-calattr$' || fail "the plain build has no fy-calattr target"
for target in calattr_tests driver_tests make-fy-granules open-floor measure; do
    targets "$plain" | grep -q " $target\$" && fail "the plain build has the target $target"
done

# A build type given is kept; the benchmark is there when asked for.
bench=$scratch/bench
configure "$bench" -DCALATTR_BUILD_TESTS=OFF -DCALATTR_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Debug
grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$bench/CMakeCache.txt" || fail "the build type given is not kept"
for target in make-fy-granules open-floor measure; do
    targets "$bench" | grep -q " $target\$" || fail "CALATTR_BUILD_BENCH=ON has no target $target"
done

# Every file of the project is compiled with the warnings, and with the sanitizers when they
# are on; every program is then linked with them too, since a partly instrumented program
# misses errors. Nothing is instrumented when they are off.
# flags DIR: checks DIR's compile commands and link lines for warnings and sanitizers.
flags() {
    local dir=$1 sanitized=$2 commands links link
    commands=$(grep '"command"' "$dir/compile_commands.json")
    [ -n "$commands" ] || fail "$dir: no compile commands"
    grep -v -- ' -Wall -Wextra' <<<"$commands" | grep . && fail "$dir: a file compiled without -Wall -Wextra"
    links=$(find "$dir" -path '*CMakeFiles/*.dir/link.txt' -exec grep -L '/ar qc ' {} +)
    [ -n "$links" ] || fail "$dir: no program is linked"
    if [ "$sanitized" = yes ]; then
        # The preloaded libraries are the exception (see calattr_warnings).
        commands=$(grep -v -e '/hold_calls\.c"' -e '/slow_flush\.c"' <<<"$commands")
        links=$(grep -L -e ' -shared ' $links)
        grep -v -- '-fsanitize=address,undefined' <<<"$commands" | grep . &&
            fail "$dir: a file compiled without the sanitizers"
        for link in $links; do
            grep -q -- '-fsanitize=address,undefined' "$link" || fail "$link: linked without the sanitizers"
        done
    else
        grep -l -- '-fsanitize' "$dir/compile_commands.json" $links && fail "$dir: sanitizers that were not asked for"
    fi
}
flags "$bench" no
sanitized=$scratch/sanitized
configure "$sanitized" -DCALATTR_BUILD_BENCH=ON -DCALATTR_SANITIZE=ON
flags "$sanitized" yes

# Every configure the Makefile runs gets CMAKE_ARGS; make bench adds the benchmark.
lines=$(make -n -C "$src" build test bench BUILD="$scratch/b" CMAKE_ARGS=-DEXTRA=1 2>&1 | grep 'cmake -S ')
[ "$(wc -l <<<"$lines")" -ge 3 ] || fail "make -n shows fewer configures than build, test, bench: $lines"
grep -v -- '-DEXTRA=1' <<<"$lines" | grep . && fail "a configure without CMAKE_ARGS"
grep -q -- '-DEXTRA=1 -DCALATTR_BUILD_BENCH=ON' <<<"$lines" || fail "make bench does not turn the benchmark on"

# make demo installs only the tool's and the demo's packages, configures without the tests and
# builds only the tool and the sample generator; make build turns the tests on again.
plan=$(make -n -C "$src" demo build BUILD="$scratch/d" 2>&1)
packages=$(grep -m1 '^missing=' <<<"$plan")
for package in cmake g++ libhdf5-dev hdf5-tools zlib1g-dev; do
    grep -qw -- "$package" <<<"$packages" || fail "make demo does not install $package: $packages"
done
for package in libgtest-dev strace man-db parallel slurm-wlm munge python3-h5py valgrind; do
    grep -qw -- "$package" <<<"$packages" && fail "make demo installs $package, which only the tests or the benchmark need"
done
configures=$(grep 'cmake -S ' <<<"$plan")
[ "$(head -n1 <<<"$configures")" = "cmake -S . -B $scratch/d -DCALATTR_BUILD_TESTS=OFF " ] ||
    fail "make demo does not configure without the tests: $configures"
grep -qx -- "cmake --build $scratch/d -j2 --target fy-calattr make_sample_granules" <<<"$plan" ||
    fail "make demo builds more than the tool and the sample generator: $plan"
grep -q -- '-DCALATTR_BUILD_TESTS=ON' <<<"$(tail -n +2 <<<"$configures")" ||
    fail "make build after make demo leaves the tests off: $configures"

# The demo heads each h5dump block with its granule and dataset.
sample=$scratch/sample
out=$(make -s -C "$src" demo-sample BUILD="$build" SAMPLE="$sample" 2>&1) || fail "make demo-sample: $out"
stem=$sample/FY3B_MERSI_GBAL_L1_20110101_0000_
expected=""
for g in 0250M:EV_250_RefSB_b1 0250M:EV_250_RefSB_b2 0250M:EV_250_RefSB_b3 0250M:EV_250_RefSB_b4 \
         1000M:EV_250_Aggr.1KM_RefSB 1000M:EV_1KM_RefSB; do
    expected+="== ${stem}${g%%:*}_MS.HDF, dataset ${g#*:} =="$'\n'"HDF5 \"${stem}${g%%:*}_MS.HDF\" {"$'\n'
done
got=$(grep -A1 '^== ' <<<"$out" | grep -v '^--$')
[ "$got" = "${expected%$'\n'}" ] || fail "the demo's blocks are not headed by granule and dataset: $out"
[ "$(grep -c '^ATTRIBUTE "k[012]"' <<<"$out")" -eq 18 ] || fail "the demo does not show 18 attributes: $out"

finish "build"
