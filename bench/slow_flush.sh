#!/usr/bin/env bash
# The slow-flush case of the benchmark: a granule pair, warm, with every flush to stable
# storage (fsync, fdatasync) of the program made to take a fixed time longer by a preloaded
# library (slow_flush.so), as on a cluster or network file system. Runs the floors (which make
# no flush) and fy-calattr with no delay, 5 ms and 20 ms, interleaved, and prints a table:
# wall time per pair, flushes per pair as the preload counted them, how long one added delay
# lasted as slept (a sleep overruns its length a little, on a virtual machine by 0.1 to 0.3 ms),
# and the flush latencies a pair waits for one after another, twice: (wall - wall without
# delay) / the delay as slept, which is what a user waits, and the time during which at least
# one added delay was in progress, divided by the mean length of one delay in that run, from the
# times the preload took around each delay: neither the machine's other load nor the disk's own
# flush time blurs it.
#
#   bench/slow_flush.sh BUILD_DIR
#
# BUILD_DIR is one bench/run.sh has built the programs (slow_flush.so included) and generated
# the granules in (its originals are used). Environment: SLOW_PAIR (small, the default, or
# real: the tool flushes the same bytes in both, and a fresh copy of the small pair before each
# run does not leave the page cache and the disk busy with 850 MB of writes, which scatter the
# wall times of the runs after it by several milliseconds), SLOW_ROUNDS (default 21),
# SLOW_DELAYS (default "5 20", in ms), SLOW_TOOL (another fy-calattr to time in place of
# BUILD_DIR's, to compare two builds), BENCH_DATA as for run.sh. Prints the table on standard
# output.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "Usage: $0 BUILD_DIR" >&2
    exit 1
fi
build=$(cd "$1" && pwd)
rounds=${SLOW_ROUNDS:-21}
read -r -a delays <<<"${SLOW_DELAYS:-5 20}"
data=${BENCH_DATA:-$build/bench-data}
shim=$build/bench/slow_flush.so
measure=$build/bench/measure
programs=(floor-dynamic:"$build/bench/open-floor")
[ -x "$build/bench/open-floor-static" ] && programs+=(floor-static:"$build/bench/open-floor-static")
programs+=(fy-calattr:"${SLOW_TOOL:-$build/tool/fy-calattr}")
pair=${SLOW_PAIR:-small}
[ -e "$data/orig/${pair}_0250M.HDF" ] || { echo "no granules in $data/orig: run bench/run.sh first" >&2; exit 1; }

work=$data/work/slow
results=$data/results/slow
rm -rf "$work" "$results" && mkdir -p "$work" "$results"

slow_case() {
    local name=$1 delay=$2 command="" key="$1-$2" p
    for p in "${programs[@]}"; do [ "${p%%:*}" != "$name" ] || command=${p#*:}; done
    cp "$data/orig/${pair}_0250M.HDF" "$data/orig/${pair}_1000M.HDF" "$work/"
    sync
    rm -f "$results/$key.count.now"
    LD_PRELOAD=$shim SLOW_FLUSH_MS=$delay SLOW_FLUSH_COUNT=$results/$key.count.now \
        "$measure" "$results/$key.time" "$command" "$work/${pair}_0250M.HDF" "$work/${pair}_1000M.HDF" \
        >"$results/$key.out" 2>&1 || true
    local status
    status=$(tail -n 1 "$results/$key.time" | cut -d ' ' -f 3)
    if [ "$status" != 0 ] || [ -s "$results/$key.out" ]; then
        echo "$name with $delay ms flushes exited $status:" >&2
        cat "$results/$key.out" >&2
        exit 1
    fi
    touch "$results/$key.count.now"
    wc -l <"$results/$key.count.now" >>"$results/$key.count"
    # How long some added delay was in progress (the union of their intervals), in delays as
    # long as the mean of this run's: a sleep on a loaded machine overruns its nominal length.
    # That mean, in ms, goes beside it: how long one added delay actually lasted.
    sort -k 3,3n "$results/$key.count.now" | awk -v flushing="$results/$key.flushing" -v slept="$results/$key.slept" '
        { length_sum += $4 - $3; n++ }
        { if ($3 > end) { total += $4 - $3; end = $4 } else if ($4 > end) { total += $4 - end; end = $4 } }
        END {
            printf "%.2f\n", (n ? total / (length_sum / n) : 0) >>flushing
            if (n) printf "%.4f\n", (length_sum / n / 1e6) >>slept
        }'
    rm -f "$work/${pair}_0250M.HDF" "$work/${pair}_1000M.HDF"
}

cases=()
for d in 0 "${delays[@]}"; do
    for p in "${programs[@]}"; do cases+=("${p%%:*} $d"); done
done
for ((round = 0; round < rounds; round++)); do
    echo "slow flush: round $((round + 1))/$rounds" >&2
    for ((i = 0; i < ${#cases[@]}; i++)); do
        # shellcheck disable=SC2086
        slow_case ${cases[(i + round) % ${#cases[@]}]}
    done
done
rm -rf "$work"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall_ms() { cut -d ' ' -f 1 "$results/$1.time" | median | awk '{ printf "%.1f", $1 * 1000 }'; }
echo "Slow flush, $([ "$pair" = real ] && echo real-size || echo "$pair") pair, warm, medians of $rounds; flushes counted by the preload:"
echo
echo "| program | flush delay (ms) | delay as slept (ms) | wall (ms) | flushes per pair | flush latencies in series, from wall | flush latencies in series, from the delays |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
: >"$results/serial"
for p in "${programs[@]}"; do
    name=${p%%:*}
    local_wall=$(wall_ms "$name-0")
    for d in 0 "${delays[@]}"; do
        wall=$(wall_ms "$name-$d")
        flushes=$(median <"$results/$name-$d.count")
        # A program that makes no flush sleeps no delay: its own is the nominal one.
        slept=$d
        [ -s "$results/$name-$d.slept" ] && slept=$(median <"$results/$name-$d.slept")
        if [ "$d" = 0 ]; then serial=- flushing=-; else
            serial=$(awk -v w="$wall" -v l="$local_wall" -v d="$slept" 'BEGIN { printf "%.1f", (w - l) / d }')
            flushing=$(median <"$results/$name-$d.flushing" | awk '{ printf "%.1f", $1 }')
            echo "$name $d $serial $flushing" >>"$results/serial"
        fi
        echo "| $name | $d | $(awk -v v="$slept" 'BEGIN { printf "%.2f", v }') | $wall | $flushes | $serial | $flushing |"
    done
done
