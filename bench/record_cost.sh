#!/usr/bin/env bash
# What the update record's binding to its granule costs (rule 11 of tool/commit/
# atomic_commit.cpp): on the real-size and the small pair, the instructions of a run (callgrind,
# every process) and its reads of the granules (strace: pread calls and bytes), for
#   commit  a run on a fresh pair: each granule's commit works out its record's binding;
#   record  a run on a pair an interrupted run left with records (its process killed at the
#           1000 m granule's first fdatasync, and so again the process that retried it): the
#           run finds each record, checks it, binding included, and completes the update.
#
# Usage: bench/record_cost.sh BUILD_DIR [OTHER_TOOL]
# OTHER_TOOL, another build of fy-calattr (the release before the binding, say), is measured
# alike, each with records it wrote itself, on the same granules. Instructions do not scatter
# from run to run, nor do the reads, so one run of each case says it. Needs valgrind and
# strace. The pairs are bench/run.sh's, from BUILD_DIR/bench-data/orig (or $BENCH_DATA/orig),
# made there when missing.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "Usage: $0 BUILD_DIR [OTHER_TOOL]" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
data=${BENCH_DATA:-$build/bench-data}
cmake --no-warn-unused-cli -S "$here/.." -B "$build" -DCALATTR_BUILD_BENCH=ON >"$build/bench-configure.log" ||
    { cat "$build/bench-configure.log" >&2; exit 1; }
cmake --build "$build" -j2 --target fy-calattr make-fy-granules >/dev/null
tools=("$build/tool/fy-calattr")
[ $# -eq 2 ] && tools+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")

work=$data/record-cost
mkdir -p "$data/orig" "$work"
for pair in real small; do
    if [ ! -e "$data/orig/${pair}_1000M.HDF" ]; then
        size=()
        [ "$pair" = small ] && size=(--small)
        "$build/bench/make-fy-granules" "${size[@]}" "$data/orig/${pair}_0250M.HDF" "$data/orig/${pair}_1000M.HDF"
    fi
done

# Fresh copies of a pair in $work; with "record", left with the records of a run of TOOL that
# was killed as said above.
prepare() {
    local tool=$1 pair=$2 state=$3
    local fine=$work/${pair}_0250M.HDF coarse=$work/${pair}_1000M.HDF
    cp "$data/orig/${pair}_0250M.HDF" "$fine"
    cp "$data/orig/${pair}_1000M.HDF" "$coarse"
    if [ "$state" = record ]; then
        strace -f -o /dev/null -P "$coarse" -e trace=fdatasync -e inject=fdatasync:signal=KILL:when=1 \
            "$tool" "$fine" "$coarse" >/dev/null 2>&1 || true
        if [ "$(tail -c 32 "$coarse" | head -c 8)" != FYCALEND ]; then
            echo "$tool left no record in $coarse" >&2
            exit 1
        fi
    fi
    sync
}

instructions() {
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null "$@" 2>&1 |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' | awk '{ total += $1 } END { print total }'
}

# "CALLS BYTES" of the preads in the granules. One log per thread, so that no call is split
# across lines by another thread's.
granule_reads() {
    rm -f "$work"/trace.*
    strace -ff -y -e trace=pread64 -o "$work/trace" "$@" >/dev/null 2>&1 || true
    cat "$work"/trace.* | grep -E 'pread64\([0-9]+<[^>]*\.HDF>' | sed -n 's/.*= \([0-9][0-9]*\)$/\1/p' |
        awk '{ n++; bytes += $1 } END { printf "%d %d\n", n, bytes }'
}

echo "| pair | run | tool | instructions (M) | preads in the granules | bytes read (KiB) |"
echo "|---|---|---|---:|---:|---:|"
for pair in small real; do
    for state in commit record; do
        for tool in "${tools[@]}"; do
            files=("$work/${pair}_0250M.HDF" "$work/${pair}_1000M.HDF")
            prepare "$tool" "$pair" "$state"
            ir=$(instructions "$tool" "${files[@]}")
            prepare "$tool" "$pair" "$state"
            read -r calls bytes < <(granule_reads "$tool" "${files[@]}")
            awk -v p="$pair" -v s="$state" -v t="$tool" -v ir="$ir" -v c="$calls" -v b="$bytes" \
                'BEGIN { printf "| %s | %s | %s | %.2f | %d | %.1f |\n", p, s, t, ir / 1e6, c, b / 1024 }'
        done
    done
done
rm -f "$work"/*.HDF "$work"/trace.*
