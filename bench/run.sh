#!/usr/bin/env bash
# Times fy-calattr on a real-size granule pair against two references: the floor (a program
# that only opens both granules read-write and closes them) and the same job written with
# h5py. A tiny pair with the same layout shows whether the cost follows the granule size.
#
#   bench/run.sh BUILD_DIR
#
# Environment: ROUNDS (default 11: one start of a process scatters by several
# milliseconds on a small virtual machine, so the medians need that many), BENCH_DATA (scratch directory, default
# BUILD_DIR/bench-data, about 2.6 GB while running), PYTHON (an interpreter with h5py,
# default /usr/bin/python3, where Debian's python3-h5py lives).
#
# Every timed run gets a fresh copy of the pair that is already on disk (copied, then
# synced), so a tool that flushes or fsyncs at close pays only for its own writes.
#
# With valgrind installed, the floor and fy-calattr are also counted in instructions
# (callgrind, one run each on fresh copies): a count that does not scatter, for comparing
# two programs whose wall times differ by less than their scatter.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "Usage: $0 BUILD_DIR" >&2
    exit 1
fi
build=$(cd "$1" && pwd)
rounds=${ROUNDS:-11}
python=${PYTHON:-/usr/bin/python3}
here=$(cd "$(dirname "$0")" && pwd)
data=${BENCH_DATA:-$build/bench-data}

cmake --build "$build" --target fy-calattr make-fy-granules open-floor measure >/dev/null
tool=$build/tool/fy-calattr
floor=$build/bench/open-floor
measure=$build/bench/measure
if ! "$python" -c 'import h5py' 2>/dev/null; then
    echo "$python cannot import h5py (Debian: apt-get install python3-h5py)" >&2
    exit 1
fi

mkdir -p "$data/orig" "$data/work" "$data/results"
rm -f "$data/results/"* "$data/work/"*

# The originals are made once and kept between runs of the benchmark; a rebuilt generator
# makes them again.
stamp=$data/orig/.made
if [ ! -e "$stamp" ] || [ "$build/bench/make-fy-granules" -nt "$stamp" ]; then
    echo "generating granule pairs in $data/orig ..." >&2
    "$build/bench/make-fy-granules" "$data/orig/real_0250M.HDF" "$data/orig/real_1000M.HDF"
    "$build/bench/make-fy-granules" --small "$data/orig/small_0250M.HDF" "$data/orig/small_1000M.HDF"
    touch "$stamp"
fi
sync

# Each case: "<pair> <program>", the program being floor, fy-calattr or h5py.
cases=("real floor" "real fy-calattr" "real h5py" "small floor" "small fy-calattr")

command_for() {
    case $1 in
    floor) echo "$floor" ;;
    fy-calattr) echo "$tool" ;;
    h5py) echo "$python $here/calattr_h5py.py" ;;
    esac
}

run_case() {
    local pair=$1 program=$2 key="$1-$2"
    local fine=$data/work/${pair}_0250M.HDF coarse=$data/work/${pair}_1000M.HDF
    cp "$data/orig/${pair}_0250M.HDF" "$fine"
    cp "$data/orig/${pair}_1000M.HDF" "$coarse"
    sync
    local before_fine before_coarse
    before_fine=$(stat -c %s "$fine")
    before_coarse=$(stat -c %s "$coarse")
    # shellcheck disable=SC2046  # the h5py command is two words on purpose
    "$measure" "$data/results/$key.time" $(command_for "$program") "$fine" "$coarse" \
        >"$data/results/$key.out" 2>&1
    local status
    status=$(tail -n 1 "$data/results/$key.time" | cut -d ' ' -f 3)
    if [ "$status" != 0 ] || [ -s "$data/results/$key.out" ]; then
        echo "$program on the $pair pair exited $status:" >&2
        cat "$data/results/$key.out" >&2
        exit 1
    fi
    echo "$(( $(stat -c %s "$fine") - before_fine )) $(( $(stat -c %s "$coarse") - before_coarse ))" \
        >>"$data/results/$key.growth"
    rm -f "$fine" "$coarse"
}

# Interleaved: every round runs every case once, starting one case later than the round
# before, so drift in the machine's state spreads over all cases alike.
for ((round = 0; round < rounds; round++)); do
    echo "round $((round + 1))/$rounds" >&2
    for ((i = 0; i < ${#cases[@]}; i++)); do
        # shellcheck disable=SC2086
        run_case ${cases[(i + round) % ${#cases[@]}]}
    done
done

# Instructions executed, start-up and library loading included.
instructions() {
    local pair=$1 program=$2
    local fine=$data/work/${pair}_0250M.HDF coarse=$data/work/${pair}_1000M.HDF
    cp "$data/orig/${pair}_0250M.HDF" "$fine"
    cp "$data/orig/${pair}_1000M.HDF" "$coarse"
    sync
    # shellcheck disable=SC2046
    valgrind --tool=callgrind --callgrind-out-file=/dev/null $(command_for "$program") \
        "$fine" "$coarse" 2>&1 | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
    rm -f "$fine" "$coarse"
}
declare -A ir
if command -v valgrind >/dev/null; then
    for c in "real floor" "real fy-calattr" "small floor" "small fy-calattr"; do
        # shellcheck disable=SC2086
        ir["$c"]=$(instructions $c)
    done
fi
ir_of() { local v=${ir["$1 $2"]:-}; if [ -n "$v" ]; then awk -v v="$v" 'BEGIN { printf "%.2f", v / 1e6 }'; else echo -; fi; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall_ms() { cut -d ' ' -f 1 "$data/results/$1.time" | median | awk '{ printf "%.1f", $1 * 1000 }'; }
cpu_ms() { cut -d ' ' -f 4 "$data/results/$1.time" | median | awk '{ printf "%.1f", $1 * 1000 }'; }
rss_kib() { cut -d ' ' -f 2 "$data/results/$1.time" | median; }
# Growth is the same every round for a deterministic program; the largest is shown.
growth() { cut -d ' ' -f "$2" "$data/results/$1.growth" | sort -n | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

{
    echo "$(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m), $(grep -m 1 'model name' /proc/cpuinfo | cut -d : -f 2 | sed 's/^ *//'), $rounds rounds"
    echo
    echo "| pair | program | median wall (ms) | median CPU (ms) | instructions (M) | median peak RSS (KiB) | 250 m growth (B) | 1000 m growth (B) |"
    echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
    for c in "${cases[@]}"; do
        read -r pair program <<<"$c"
        key="$pair-$program"
        echo "| $pair | $program | $(wall_ms "$key") | $(cpu_ms "$key") | $(ir_of "$pair" "$program") | $(rss_kib "$key") | $(growth "$key" 1) | $(growth "$key" 2) |"
    done
    echo
    echo "| ratio | value |"
    echo "| --- | ---: |"
    echo "| fy-calattr / floor, real-size pair (wall) | $(ratio "$(wall_ms real-fy-calattr)" "$(wall_ms real-floor)") |"
    echo "| fy-calattr / floor, real-size pair (CPU) | $(ratio "$(cpu_ms real-fy-calattr)" "$(cpu_ms real-floor)") |"
    if [ -n "${ir[real fy-calattr]:-}" ]; then
        echo "| fy-calattr / floor, real-size pair (instructions) | $(ratio "${ir[real fy-calattr]}" "${ir[real floor]}") |"
    fi
    echo "| h5py / fy-calattr, real-size pair (wall) | $(ratio "$(wall_ms real-h5py)" "$(wall_ms real-fy-calattr)") |"
    echo "| fy-calattr / floor, small pair (wall) | $(ratio "$(wall_ms small-fy-calattr)" "$(wall_ms small-floor)") |"
    echo "| fy-calattr real-size / small (wall) | $(ratio "$(wall_ms real-fy-calattr)" "$(wall_ms small-fy-calattr)") |"
    if [ -n "${ir[real fy-calattr]:-}" ]; then
        echo "| fy-calattr real-size / small (instructions) | $(ratio "${ir[real fy-calattr]}" "${ir[small fy-calattr]}") |"
    fi
    echo "| fy-calattr real-size / small (peak RSS) | $(ratio "$(rss_kib real-fy-calattr)" "$(rss_kib small-fy-calattr)") |"
} | tee "$data/results/table.md"
