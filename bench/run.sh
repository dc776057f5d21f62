#!/usr/bin/env bash
# Times fy-calattr against references and prints the tables of bench/README.md, its summary
# table last:
#
# * a real-size granule pair and a tiny pair with the same layout, warm cache, interleaved
#   rounds: the floor (a program that only opens both granules read-write and closes them)
#   linked with the shared HDF5 and with the static one, fy-calattr as built by default, and
#   the same job written with h5py;
# * an archive of small pairs run through `xargs -P 1` and `-P 2`: floors and fy-calattr, and
#   fy-calattr again over the archive it has already annotated;
# * the real-size pair with the granules evicted from the page cache: floors and fy-calattr
#   cold, and every read each of them makes in the granules, with where it goes;
# * each program loaded and run to do nothing: the start-up a run pays before its work;
# * the small pair with every flush made slower, as on cluster storage (slow_flush.sh);
# * what fork and wait of a child costs in a process linked as fy-calattr is.
#
#   bench/run.sh BUILD_DIR
#
# BUILD_DIR is configured here with the benchmark programs enabled, with whatever else it was
# configured with before. Environment: ROUNDS (default 11: one start of a process scatters by
# several milliseconds on a small virtual machine, so the medians need that many),
# ARCHIVE_PAIRS (default 200), ARCHIVE_ROUNDS (default 5), COLD_ROUNDS (default 5), BENCH_DATA
# (scratch directory, default BUILD_DIR/bench-data, about 2.6 GB while running), PYTHON (an
# interpreter with h5py, default /usr/bin/python3, where Debian's python3-h5py lives).
#
# Every run of a program that writes gets a fresh copy of its granules that is already on disk
# (copied, then synced), so a tool that flushes or fsyncs at close pays only for its own writes.
#
# With valgrind installed, the floors and fy-calattr are also counted in instructions
# (callgrind, one run each on fresh copies): a count that does not scatter, for comparing
# programs whose wall times differ by less than their scatter.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "Usage: $0 BUILD_DIR" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
rounds=${ROUNDS:-11}
archive_pairs=${ARCHIVE_PAIRS:-200}
archive_rounds=${ARCHIVE_ROUNDS:-5}
cold_rounds=${COLD_ROUNDS:-5}
python=${PYTHON:-/usr/bin/python3}
data=${BENCH_DATA:-$build/bench-data}

cmake --no-warn-unused-cli -S "$here/.." -B "$build" -DCALATTR_BUILD_BENCH=ON >"$build/bench-configure.log" ||
    { cat "$build/bench-configure.log" >&2; exit 1; }
grep 'fy-calattr: HDF5' "$build/bench-configure.log" >&2 || true
cmake --build "$build" -j2 --target fy-calattr make-fy-granules open-floor measure slow_flush >/dev/null
tool=$build/tool/fy-calattr
floor=$build/bench/open-floor
floor_static=$build/bench/open-floor-static
fork_cost=$build/bench/fork-cost
measure=$build/bench/measure
pairs_script=$here/../scripts/fy-calattr-pairs
# The static floor exists where HDF5 can be linked statically, whatever fy-calattr was built with.
if cmake --build "$build" -j2 --target open-floor-static fork-cost >/dev/null 2>&1; then
    have_static=1
else
    have_static=
    echo "no static HDF5 here: the static floor and the fork cost are left out" >&2
fi
if ! "$python" -c 'import h5py' 2>/dev/null; then
    echo "$python cannot import h5py (Debian: apt-get install python3-h5py)" >&2
    exit 1
fi

mkdir -p "$data/orig" "$data/work" "$data/results"
rm -rf "$data/results/"* "$data/work/"*

# The originals are made once and kept between runs of the benchmark; a rebuilt generator
# makes them again.
stamp=$data/orig/.made
if [ ! -e "$stamp" ] || [ "$build/bench/make-fy-granules" -nt "$stamp" ]; then
    echo "generating granule pairs in $data/orig ..." >&2
    rm -rf "$data/orig/archive-"* "$data/orig/annotated-"*
    "$build/bench/make-fy-granules" "$data/orig/real_0250M.HDF" "$data/orig/real_1000M.HDF"
    "$build/bench/make-fy-granules" --small "$data/orig/small_0250M.HDF" "$data/orig/small_1000M.HDF"
    touch "$stamp"
fi
fresh_archive=$data/orig/archive-$archive_pairs
if [ ! -e "$fresh_archive/.made" ]; then
    echo "generating an archive of $archive_pairs small pairs in $fresh_archive ..." >&2
    rm -rf "$fresh_archive" && mkdir -p "$fresh_archive"
    for ((p = 0; p < archive_pairs; p++)); do
        stem=$fresh_archive/FY3D_MERSI_GBAL_L1_20190101_$(printf %04d "$p")
        "$build/bench/make-fy-granules" --small "${stem}_0250M_MS.HDF" "${stem}_1000M_MS.HDF"
    done
    touch "$fresh_archive/.made"
fi
sync

programs=(floor-dynamic)
[ -n "$have_static" ] && programs+=(floor-static)
programs+=(fy-calattr)

command_for() {
    case $1 in
    floor-dynamic) echo "$floor" ;;
    floor-static) echo "$floor_static" ;;
    fy-calattr) echo "$tool" ;;
    h5py) echo "$python $here/calattr_h5py.py" ;;
    esac
}

# Fresh copies of a pair, on disk before the clock starts.
fresh_pair() {
    cp "$data/orig/${1}_0250M.HDF" "$data/work/${1}_0250M.HDF"
    cp "$data/orig/${1}_1000M.HDF" "$data/work/${1}_1000M.HDF"
    sync
}

# Drops the granules' pages from the page cache: only these files, nothing system-wide.
evict() {
    local f
    for f in "$@"; do dd if="$f" iflag=nocache count=0 status=none; done
}

run_case() {
    local pair=$1 program=$2 temperature=$3 key="$1-$2-$3"
    local fine=$data/work/${pair}_0250M.HDF coarse=$data/work/${pair}_1000M.HDF
    fresh_pair "$pair"
    [ "$temperature" = cold ] && evict "$fine" "$coarse"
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
#   interleave ROUNDS LABEL FUNCTION CASE...   (each CASE is split into FUNCTION's arguments)
interleave() {
    local n=$1 label=$2 function=$3
    shift 3
    local cases=("$@") round i
    for ((round = 0; round < n; round++)); do
        echo "$label: round $((round + 1))/$n" >&2
        for ((i = 0; i < ${#cases[@]}; i++)); do
            # shellcheck disable=SC2086
            "$function" ${cases[(i + round) % ${#cases[@]}]}
        done
    done
}

warm_cases=()
for p in "${programs[@]}" h5py; do warm_cases+=("real $p warm"); done
for p in "${programs[@]}"; do warm_cases+=("small $p warm"); done
interleave "$rounds" "warm cache" run_case "${warm_cases[@]}"

# ---- Start-up: each program loaded and run to do nothing ----
# The floors given no granule return before their first call into HDF5; fy-calattr
# --version answers without starting the library. Everything a run costs beyond this is its
# work: with the shared HDF5, loading it and the libraries it pulls in is most of a floor's run.
startup_case() {
    local program=$1 key="startup-$1"
    if [ "$program" = fy-calattr ]; then
        "$measure" "$data/results/$key.time" "$tool" --version >/dev/null
    else
        # shellcheck disable=SC2046
        "$measure" "$data/results/$key.time" $(command_for "$program") >/dev/null 2>&1
    fi
}
interleave "$rounds" "start-up" startup_case "${programs[@]}"

# ---- Archive throughput ----
# A case copies the archive (fresh, or annotated beforehand) into place, syncs it, then
# times the xargs recipe (docs/archives.md, without its failed-pair wrapper) over the pair
# list made beforehand.
archive=$data/work/archive
"$pairs_script" "$fresh_archive" | sed -z "s|^$fresh_archive/|$archive/|" >"$data/results/archive.list"
# The annotated archive is made again by every run, with the fy-calattr under test.
annotated_archive=$data/work/annotated
rm -rf "$annotated_archive" && cp -r "$fresh_archive" "$annotated_archive"
"$pairs_script" "$annotated_archive" | xargs -0 -n 2 -P 2 "$tool" ||
    { echo "annotating the archive for the rerun failed (status $?)" >&2; exit 1; }

archive_case() {
    local program=$1 jobs=$2 source=$fresh_archive key="archive-$1-$2"
    [ "$program" = fy-calattr-rerun ] && { source=$annotated_archive; program=fy-calattr; }
    rm -rf "$archive" && cp -r "$source" "$archive" && sync
    local start end
    start=$(date +%s%N)
    if ! xargs -0 -n 2 -P "$jobs" "$(command_for "$program")" <"$data/results/archive.list" \
        2>"$data/results/$key.err"; then
        echo "$key failed:" >&2
        cat "$data/results/$key.err" >&2
        exit 1
    fi
    end=$(date +%s%N)
    awk -v n="$archive_pairs" -v ns=$((end - start)) 'BEGIN { printf "%.1f\n", n / (ns / 1e9) }' \
        >>"$data/results/$key.rate"
}
archive_cases=()
for jobs in 1 2; do
    for p in "${programs[@]}" fy-calattr-rerun; do archive_cases+=("$p $jobs"); done
done
interleave "$archive_rounds" "archive of $archive_pairs pairs" archive_case "${archive_cases[@]}"
rm -rf "$archive" "$annotated_archive"

# ---- Cold cache ----
cold_cases=()
for p in "${programs[@]}"; do cold_cases+=("real $p cold"); done
interleave "$cold_rounds" "cold cache" run_case "${cold_cases[@]}"

# Every read a program makes in the granules, from a cold start, with where it goes
# (bench/reads.py); its last line is the number of distinct 4 KiB pages read.
trace_reads() {
    local program=$1 pair=real
    local fine=$data/work/${pair}_0250M.HDF coarse=$data/work/${pair}_1000M.HDF
    fresh_pair "$pair"
    evict "$fine" "$coarse"
    # shellcheck disable=SC2046
    # -f: fy-calattr works on the granules in a child process.
    strace -f -qq -y -s 0 -e trace=read,pread64,readv,preadv,preadv2 -o "$data/results/reads-$program.strace" \
        $(command_for "$program") "$fine" "$coarse"
    "$python" "$here/reads.py" "$data/results/reads-$program.strace" \
        "$fine=$data/orig/${pair}_0250M.HDF" "$coarse=$data/orig/${pair}_1000M.HDF" >"$data/results/reads-$program.tsv"
    rm -f "$fine" "$coarse"
}
for p in "${programs[@]}"; do trace_reads "$p"; done

# ---- Instructions executed, start-up and library loading included ----
instructions() {
    local pair=$1 program=$2
    fresh_pair "$pair"
    # shellcheck disable=SC2046
    # Every process counts: fy-calattr works on the granules in a child. A child's count
    # includes what its parent executed before the fork, so for fy-calattr the sum counts the
    # start-up once more than it ran: an upper bound.
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null $(command_for "$program") \
        "$data/work/${pair}_0250M.HDF" "$data/work/${pair}_1000M.HDF" 2>&1 |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' | awk '{ total += $1 } END { print total }'
    rm -f "$data/work/${pair}_0250M.HDF" "$data/work/${pair}_1000M.HDF"
}
declare -A ir
if command -v valgrind >/dev/null; then
    for pair in real small; do
        for p in "${programs[@]}"; do ir["$pair $p"]=$(instructions "$pair" "$p"); done
    done
fi

# ---- Slow flush: every flush of a program made slower, as on cluster storage ----
BENCH_DATA=$data "$here/slow_flush.sh" "$build" >"$data/results/slow-flush.md"

# What the child's start is made of: fork as the tool's process makes it, vfork (the memory
# shared, so no isolation), and fork from a parent that has written 8 and 64 MiB.
fork_wall=- fork_cpu=-
fork_variants=()
if [ -n "$have_static" ]; then
    read -r fork_wall fork_cpu < <("$fork_cost" 2000)
    for v in "vfork 0" "fork 8" "fork 64"; do
        # shellcheck disable=SC2086  # the variant is two words on purpose
        fork_variants+=("$v $("$fork_cost" 2000 $v)")
    done
fi

# ---- Tables ----
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall_ms() { cut -d ' ' -f 1 "$data/results/$1.time" | median | awk '{ printf "%.1f", $1 * 1000 }'; }
cpu_ms() { cut -d ' ' -f 4 "$data/results/$1.time" | median | awk '{ printf "%.1f", $1 * 1000 }'; }
rss_kib() { cut -d ' ' -f 2 "$data/results/$1.time" | median; }
rate() { median <"$data/results/archive-$1.rate"; }
# Growth is the same every round for a deterministic program; the largest is shown.
growth() { cut -d ' ' -f "$2" "$data/results/$1.growth" | sort -n | tail -n 1; }
growth_max() { cut -d ' ' -f 1,2 "$data/results/$1.growth" | tr ' ' '\n' | sort -n | tail -n 1; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
mega() { local v=${ir["$1 $2"]:-}; if [ -n "$v" ]; then awk -v v="$v" 'BEGIN { printf "%.2f", v / 1e6 }'; else echo -; fi; }
reads() { sed '$d' "$data/results/reads-$1.tsv" | wc -l; }
pages() { tail -n 1 "$data/results/reads-$1.tsv"; }
# Flush latencies in series as slow_flush.sh worked them out: FIELD 3 from wall, 4 from the delays.
slow_serial() { awk -v p="$1" -v d="$2" -v f="$3" '$1 == p && $2 == d { print $f }' "$data/results/slow/serial"; }
static_or_dash() { if [ -n "$have_static" ]; then "$@"; else echo -; fi; }
verdict() { awk -v v="$1" -v op="$2" -v goal="$3" 'BEGIN { v += 0; ok = (op == "<=") ? v <= goal : v >= goal; print ok ? "met" : "**missed**" }'; }

{
    echo "$(date -u +%Y-%m-%d), HDF5 $(h5cc -showconfig 2>/dev/null | sed -n 's/.*HDF5 Version: *//p'), $(nproc) cores, $(uname -m), $(grep -m 1 'model name' /proc/cpuinfo | cut -d : -f 2 | sed 's/^ *//'), $(uptime | sed 's/.*load average: \([^,]*\).*/load average \1/'), $rounds rounds"
    echo
    echo "Warm cache, medians:"
    echo
    echo "| pair | program | wall (ms) | CPU (ms) | instructions (M) | peak RSS (KiB) | 250 m growth (B) | 1000 m growth (B) |"
    echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
    for c in "${warm_cases[@]}"; do
        read -r pair program _ <<<"$c"
        key="$pair-$program-warm"
        echo "| $pair | $program | $(wall_ms "$key") | $(cpu_ms "$key") | $(mega "$pair" "$program") | $(rss_kib "$key") | $(growth "$key" 1) | $(growth "$key" 2) |"
    done
    echo
    echo "Start-up alone (the floors given no granule, fy-calattr --version: loaded, no call into HDF5), medians of $rounds; the real-size pair's run less it:"
    echo
    echo "| program | start-up wall (ms) | start-up CPU (ms) | real-size pair less start-up, wall (ms) |"
    echo "| --- | ---: | ---: | ---: |"
    for p in "${programs[@]}"; do
        echo "| $p | $(wall_ms "startup-$p") | $(cpu_ms "startup-$p") | $(minus "$(wall_ms "real-$p-warm")" "$(wall_ms "startup-$p")") |"
    done
    echo
    echo "Archive of $archive_pairs small pairs, pairs per second, median of $archive_rounds:"
    echo
    echo "| program | xargs -P 1 | xargs -P 2 |"
    echo "| --- | ---: | ---: |"
    for p in "${programs[@]}" fy-calattr-rerun; do echo "| $p | $(rate "$p-1") | $(rate "$p-2") |"; done
    echo
    echo "Cold cache (granules evicted), real-size pair, medians of $cold_rounds; reads in the granules:"
    echo
    echo "| program | wall (ms) | CPU (ms) | read calls | distinct 4 KiB pages |"
    echo "| --- | ---: | ---: | ---: | ---: |"
    for p in "${programs[@]}"; do
        echo "| $p | $(wall_ms "real-$p-cold") | $(cpu_ms "real-$p-cold") | $(reads "$p") | $(pages "$p") |"
    done
    echo
    echo "fork and wait of a child that exits at once, in a process linked as fy-calattr: $fork_wall us wall, $fork_cpu us CPU (mean of 2000)"
    if [ ${#fork_variants[@]} -gt 0 ]; then
        echo
        echo "| how the child is made | memory the parent has written | wall (us) | CPU (us) |"
        echo "| --- | ---: | ---: | ---: |"
        echo "| fork, as fy-calattr | start-up only | $fork_wall | $fork_cpu |"
        for v in "${fork_variants[@]}"; do
            read -r how mib wall cpu <<<"$v"
            echo "| $how | $([ "$mib" = 0 ] && echo "start-up only" || echo "$mib MiB more") | $wall | $cpu |"
        done
    fi
    echo
    cat "$data/results/slow-flush.md"
    echo
    echo "Reads of fy-calattr, cold:"
    echo
    echo "| granule | offset | bytes | where |"
    echo "| --- | ---: | ---: | --- |"
    sed '$d' "$data/results/reads-fy-calattr.tsv" | awk -F '\t' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }'
    echo
    echo "Summary:"
    echo
    t=$(wall_ms real-fy-calattr-warm)
    d=$(wall_ms real-floor-dynamic-warm)
    echo "| measure | result | goal |"
    echo "| --- | ---: | --- |"
    echo "| fy-calattr / dynamic floor, real-size pair, wall | $(ratio "$t" "$d") ($t ms / $d ms) | at most 0.8x: $(verdict "$(ratio "$t" "$d" | tr -d x)" "<=" 0.8) |"
    if [ -n "$have_static" ]; then
        s=$(wall_ms real-floor-static-warm)
        echo "| fy-calattr / static floor, real-size pair, wall | $(ratio "$t" "$s") ($t ms / $s ms) | at most 1.5x: $(verdict "$(ratio "$t" "$s" | tr -d x)" "<=" 1.5) |"
        echo "| fy-calattr / static floor, real-size pair, CPU | $(ratio "$(cpu_ms real-fy-calattr-warm)" "$(cpu_ms real-floor-static-warm)") | |"
        if [ -n "${ir[real fy-calattr]:-}" ]; then
            echo "| fy-calattr / static floor, real-size pair, instructions | $(ratio "${ir[real fy-calattr]}" "${ir[real floor-static]}") | |"
        fi
    fi
    echo "| fy-calattr / dynamic floor, real-size pair, CPU | $(ratio "$(cpu_ms real-fy-calattr-warm)" "$(cpu_ms real-floor-dynamic-warm)") | |"
    if [ -n "${ir[real fy-calattr]:-}" ]; then
        echo "| fy-calattr / dynamic floor, real-size pair, instructions | $(ratio "${ir[real fy-calattr]}" "${ir[real floor-dynamic]}") | |"
    fi
    h=$(ratio "$(wall_ms real-h5py-warm)" "$t")
    echo "| h5py / fy-calattr, real-size pair, wall | $h | at least 5x: $(verdict "$(tr -d x <<<"$h")" ">=" 5) |"
    echo "| xargs -P 1, pairs/s: fy-calattr, dynamic floor | $(rate fy-calattr-1), $(rate floor-dynamic-1) | |"
    x=$(ratio "$(rate fy-calattr-2)" "$(rate floor-dynamic-2)")
    echo "| xargs -P 2, pairs/s: fy-calattr, dynamic floor | $(rate fy-calattr-2), $(rate floor-dynamic-2) ($x) | at least 1.5x the floor: $(verdict "$(tr -d x <<<"$x")" ">=" 1.5) |"
    echo "| xargs -P 2, pairs/s: fy-calattr over an annotated archive | $(rate fy-calattr-rerun-2) | |"
    echo "| cold cache, reads in the granules (calls; 4 KiB pages): fy-calattr, static floor | $(reads fy-calattr); $(pages fy-calattr), $(static_or_dash reads floor-static); $(static_or_dash pages floor-static) | see below |"
    for delay in ${SLOW_DELAYS:-5 20}; do
        serial=$(slow_serial fy-calattr "$delay" 4)
        echo "| flush latencies a pair waits for in series, every flush $delay ms slower, small pair: from the delays (from wall) | $serial ($(slow_serial fy-calattr "$delay" 3)) | at most 3: $(verdict "$serial" "<=" 3) |"
    done
    echo "| fy-calattr peak RSS, real-size pair | $(rss_kib real-fy-calattr-warm) KiB | |"
    echo "| fy-calattr real-size / small pair, peak RSS | $(ratio "$(rss_kib real-fy-calattr-warm)" "$(rss_kib small-fy-calattr-warm)") | independent of size: $(verdict "$(ratio "$(rss_kib real-fy-calattr-warm)" "$(rss_kib small-fy-calattr-warm)" | tr -d x)" "<=" 1.05) |"
    echo "| growth of each granule | $(growth real-fy-calattr-warm 1) B (250 m), $(growth real-fy-calattr-warm 2) B (1000 m) | at most 4 KiB: $(verdict "$(growth_max real-fy-calattr-warm)" "<=" 4096) |"
    echo "| fork and wait of the child, per run | $fork_wall us wall, $fork_cpu us CPU | |"
    echo "| start-up alone, wall: dynamic floor, fy-calattr | $(wall_ms startup-floor-dynamic) ms, $(wall_ms startup-fy-calattr) ms | |"
    echo "| real-size pair less start-up, wall: fy-calattr, dynamic floor | $(minus "$t" "$(wall_ms startup-fy-calattr)") ms, $(minus "$d" "$(wall_ms startup-floor-dynamic)") ms | |"
} | tee "$data/results/table.md"

# ---- The check: fy-calattr --check against the read-only floor ----
# --check opens both granules read-only and writes nothing, so its floor is open-floor
# --read-only, and the rounds can share one copy of each pair: one already annotated (an
# audit after a run: nothing found, status 0) and a fresh one (a finding for every dataset,
# status 2). Interleaved like the cases above, warm cache; with valgrind, also counted in
# instructions, which do not scatter with the machine's load.
check_work=$data/work/check
rm -rf "$check_work" && mkdir -p "$check_work"
for pair in fresh annotated; do
    cp "$data/orig/real_0250M.HDF" "$check_work/${pair}_0250M.HDF"
    cp "$data/orig/real_1000M.HDF" "$check_work/${pair}_1000M.HDF"
done
"$tool" "$check_work/annotated_0250M.HDF" "$check_work/annotated_1000M.HDF" ||
    { echo "annotating the pair for the check failed (status $?)" >&2; exit 1; }
sync

# check_command PROGRAM PAIR: sets `check_argv` to the whole command and `check_status` to
# the status it must end with.
check_command() {
    check_status=0
    case $1 in
    floor-dynamic) check_argv=("$floor" --read-only) ;;
    floor-static) check_argv=("$floor_static" --read-only) ;;
    fy-calattr) check_argv=("$tool" --check); if [ "$2" = fresh ]; then check_status=2; fi ;;
    esac
    check_argv+=("$check_work/${2}_0250M.HDF" "$check_work/${2}_1000M.HDF")
}
check_case() {
    local key="check-$1-$2" status
    check_command "$1" "$2"
    "$measure" "$data/results/$key.time" "${check_argv[@]}" >"$data/results/$key.out" 2>&1
    status=$(tail -n 1 "$data/results/$key.time" | cut -d ' ' -f 3)
    # A fresh pair's findings are all "[CHECK] ...: a run adds ..."; anything else is a fault.
    if [ "$status" != "$check_status" ] || grep -qv '^\[CHECK\] .*: a run adds ' "$data/results/$key.out" ||
        { [ "$check_status" = 2 ] && [ ! -s "$data/results/$key.out" ]; }; then
        echo "$1 on the $2 pair for the check exited $status:" >&2
        cat "$data/results/$key.out" >&2
        exit 1
    fi
}
check_cases=()
for p in "${programs[@]}"; do [ "$p" = fy-calattr ] || check_cases+=("$p annotated"); done
check_cases+=("fy-calattr annotated" "fy-calattr fresh")
interleave "$rounds" "the check" check_case "${check_cases[@]}"
declare -A check_ir
if command -v valgrind >/dev/null; then
    for c in "${check_cases[@]}"; do
        # shellcheck disable=SC2086  # the case is two words on purpose
        check_command $c
        # The check of the fresh pair ends with status 2, as it must.
        check_ir[$c]=$( (valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null \
            "${check_argv[@]}" 2>&1 || :) | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' | awk '{ total += $1 } END { print total }')
    done
fi
rm -rf "$check_work"

{
    echo
    echo "The check, real-size pair, warm cache, medians of $rounds; the floors open read-only:"
    echo
    echo "| program | pair | wall (ms) | CPU (ms) | instructions (M) | peak RSS (KiB) |"
    echo "| --- | --- | ---: | ---: | ---: | ---: |"
    for c in "${check_cases[@]}"; do
        read -r program pair <<<"$c"
        key="check-$program-$pair"
        [ "$program" = fy-calattr ] && program="fy-calattr --check"
        echo "| $program | $pair | $(wall_ms "$key") | $(cpu_ms "$key") | $(awk -v v="${check_ir[$c]:-}" 'BEGIN { if (v == "") print "-"; else printf "%.2f", v / 1e6 }') | $(rss_kib "$key") |"
    done
    echo
    echo "Summary rows of the check:"
    echo
    c=$(wall_ms check-fy-calattr-annotated)
    for floor_kind in dynamic static; do
        [ "$floor_kind" = static ] && [ -z "$have_static" ] && continue
        f=$(wall_ms "check-floor-$floor_kind-annotated")
        echo "| fy-calattr --check / read-only $floor_kind floor, annotated real-size pair, wall | $(ratio "$c" "$f") ($c ms / $f ms) | |"
        echo "| fy-calattr --check / read-only $floor_kind floor, annotated real-size pair, CPU | $(ratio "$(cpu_ms check-fy-calattr-annotated)" "$(cpu_ms "check-floor-$floor_kind-annotated")") | |"
        if [ -n "${check_ir[fy-calattr annotated]:-}" ]; then
            echo "| fy-calattr --check / read-only $floor_kind floor, annotated real-size pair, instructions | $(ratio "${check_ir[fy-calattr annotated]}" "${check_ir[floor-$floor_kind annotated]}") | |"
        fi
    done
    echo "| fy-calattr --check, real-size pair not annotated / annotated, CPU | $(ratio "$(cpu_ms check-fy-calattr-fresh)" "$(cpu_ms check-fy-calattr-annotated)") | |"
} | tee -a "$data/results/table.md"
