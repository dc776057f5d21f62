#!/usr/bin/env bash
# Runs a one-machine archive recipe exactly as docs/archives.md gives it, over a small archive with
# broken pairs (one of them with a newline in its name) and a granule whose partner arrives
# later; the recipe's list of the pairs that failed; then the recipe's retries once the causes
# are fixed; then over archives with nothing to find. With GNU parallel, also the joblog's
# list and --retry-failed, and the archive check before, between and after the runs.
#
#   recipes_test.sh HEADING FY_CALATTR_BIN GRANULE_MAKER PAIRS_SCRIPT RECIPES
#   HEADING: the heading of the recipe in RECIPES (docs/archives.md), e.g. "One machine: xargs"
heading=$1 tool=$2 make_granules=$3 pairs_script=$4 recipes=$5
check_heading="Checking an archive"

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
case $heading in
*parallel*) command -v parallel >/dev/null || skip "GNU parallel is not installed (Debian: parallel)" ;;
esac
# shellcheck source=tests/archive_lib.sh
. "$(dirname "$0")/archive_lib.sh"

# run_block DIR HEADING N ARCHIVE: runs that block of the recipes in DIR; sets `status` (what its
# `echo $?` printed) and `said` (its standard error, where a progress bar goes).
run_block() {
    local out
    out=$(cd "$1" && bash -c "$(recipe "$2" "$3" "$4")" 2>"$scratch/said")
    status=${out##*$'\n'}
    [ "$out" = "$status" ] || fail "$2, block $3: printed more than its status: $out"
    said=$(cat "$scratch/said")
}

# run_recipe ARCHIVE: runs the recipe in a folder of its own, `dir`; sets `status`, `said`
# and `log` (its logs: the pairs' messages and the finder's reports).
run_recipe() {
    dir=$scratch/run-$((++runs))
    mkdir "$dir"
    run_block "$dir" "$heading" 1 "$1"
    log=$(cat "$dir/calattr-errors.log" 2>&1; [ ! -e "$dir/calattr-pairs.log" ] || cat "$dir/calattr-pairs.log")
    case $heading in
    *parallel*) [[ $said == *"% "* ]] || fail "no progress bar on standard error: $said" ;;
    *) [ -z "$said" ] || fail "the recipe wrote to standard error: $said" ;;
    esac
    [[ $said != *"[ERROR]"* ]] || fail "a pair's messages went to standard error, not the log: $said"
}
runs=0

# pair_set PATH...: the pairs (PATH1, PATH2), (PATH3, PATH4), ... as one sorted line.
pair_set() {
    local i
    for ((i = 1; i < $#; i += 2)); do printf '%s\t%s\0' "${!i}" "${@:i+1:1}"; done | sort -z | tr '\0' '|'
}
# nul_list_pairs FILE: the pairs of a NUL-separated list such as the finder's, as pair_set.
nul_list_pairs() {
    local paths=()
    mapfile -d '' -t paths <"$1"
    [ $((${#paths[@]} % 2)) -eq 0 ] || fail "$1: an odd number of paths"
    pair_set "${paths[@]}"
}
# joblog_failed DIR JOBLOG: the recipes' list of failed commands from DIR/JOBLOG, run with a
# fy-calattr that only notes its two granules: the pairs the list names, as pair_set.
joblog_failed() {
    local listed named=()
    listed=$(cd "$1" && bash -c "$(recipe_block "One machine: GNU parallel" 2 | sed "s/calattr\.joblog/$2/")")
    # shellcheck disable=SC2317  # called by the listed commands
    fy-calattr() { [ "$1" != --check ] || shift; named+=("$1" "$2"); }
    eval "$listed"
    unset -f fy-calattr
    pair_set "${named[@]}"
}

# audit WHEN PATH...: runs the archive check in a folder of its own; sets `status`, and checks
# that its findings name exactly the granules of the pairs (PATH1, PATH2), ... (the pairs not
# complete, every granule of which has something to do here) and its joblog's list exactly
# those pairs.
audit() {
    local when=$1 g line found
    shift
    local at=$scratch/audit-$((++audits))
    mkdir "$at"
    run_block "$at" "$check_heading" 1 "$archive"
    [ -z "$said" ] || fail "$when: the check wrote to standard error: $said"
    # Control characters in names are printed escaped; only newlines occur here.
    local names=()
    for g in "$@"; do names+=("${g//$'\n'/\\n}"); done
    while IFS= read -r line; do
        found=
        for g in "${names[@]}"; do
            [[ $line == "[CHECK] $g: "* || $line == "[ERROR] $g: "* ]] && found=1
        done
        [ -n "$found" ] || fail "$when: the check reports a granule it should not: $line"
    done <"$at/calattr-check.txt"
    for g in "${names[@]}"; do
        grep -qF -e "[CHECK] $g: " -e "[ERROR] $g: " "$at/calattr-check.txt" ||
            fail "$when: the check says nothing about $g"
    done
    [ "$(joblog_failed "$at" calattr-check.joblog)" = "$(pair_set "$@")" ] ||
        fail "$when: the check's joblog lists $(joblog_failed "$at" calattr-check.joblog | tr '\t|' ' \n'), not the pairs not complete"
}
audits=0

archive=$scratch/archive
good_pair "$archive/2011/001" FY3B_MERSI_GBAL_L1_20110101_0000
good_pair "$archive/2011/001" FY3B_MERSI_GBAL_L1_20110101_0005
good_pair "$archive/2011/002 second day" "FY3B_MERSI_GBAL_L1_20110102_0000 copy"
broken_pair "$archive/2011/002 second day" FY3B_MERSI_GBAL_L1_20110102_0005
broken_pair "$archive/2011/003" $'FY3B_MERSI_GBAL_L1_20110103_0000\nodd'
broken=$archive/2011/002\ second\ day/FY3B_MERSI_GBAL_L1_20110102_0005_0250M_MS.HDF
broken_nl=$archive/2011/003/FY3B_MERSI_GBAL_L1_20110103_0000$'\n'odd_0250M_MS.HDF
late=$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0010_0250M_MS.HDF
cp "$reference/fresh_1000M_MS.HDF" "${late/_0250M_/_1000M_}"
touch "$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0000_GEO1K_MS.HDF"
snapshot "$broken" "$broken_nl" "${late/_0250M_/_1000M_}"
failed_pairs=("$broken" "${broken/_0250M_/_1000M_}" "$broken_nl" "${broken_nl/_0250M_/_1000M_}")

checking=
[[ $heading == *parallel* ]] && checking=1
# Before any run: every pair is to do; the unpaired granule is the finder's to report.
if [ -n "$checking" ]; then
    audit "before the run" "$archive"/2011/001/*0000_0250M_MS.HDF "$archive"/2011/001/*0000_1000M_MS.HDF \
        "$archive"/2011/001/*0005_0250M_MS.HDF "$archive"/2011/001/*0005_1000M_MS.HDF \
        "$archive/2011/002 second day"/*copy_0250M_MS.HDF "$archive/2011/002 second day"/*copy_1000M_MS.HDF \
        "${failed_pairs[@]}"
    [ "$status" != 0 ] || fail "before the run: the check's status is 0"
    expect_unchanged "$broken" "$broken_nl" "${late/_0250M_/_1000M_}"
fi

# First run: the good pairs are annotated, and the status and the one log say what is not.
run_recipe "$archive"
first=$dir
# With pipefail the status is the pairs' runner's, not the finder's 1: xargs says 123 when
# a command failed, parallel the number of failed pairs.
case $heading in
*xargs*) [ "$status" = 123 ] ;;
*) [ "$status" = 2 ] ;;
esac || fail "first run: status $status, not the failed pairs' (with broken pairs and an unpaired granule)"
for b in "$broken" "$broken_nl"; do
    grep -qF "[ERROR] ${b//$'\n'/\\n}: " <<<"$log" || fail "first run: the broken granule is not in the log: $log"
done
grep -qF "unpaired granule (no 0250M partner): ${late/_0250M_/_1000M_}" <<<"$log" ||
    fail "first run: the finder's report is not in the log: $log"
expect_annotated "$archive"/2011/001/*0000_*M_MS.HDF "$archive"/2011/001/*0005_*M_MS.HDF \
    "$archive/2011/002 second day"/*copy_*M_MS.HDF "${broken/_0250M_/_1000M_}" "${broken_nl/_0250M_/_1000M_}"
expect_unchanged "$broken" "$broken_nl" "${late/_0250M_/_1000M_}"

# The recipe's list of failed pairs names exactly the broken ones, paths intact.
case $heading in
*xargs*) got=$(nul_list_pairs "$first/calattr-failed.list") ;;
*) got=$(joblog_failed "$first" calattr.joblog) ;;
esac
[ "$got" = "$(pair_set "${failed_pairs[@]}")" ] ||
    fail "first run: the failed pairs listed are $(tr '\t|' ' \n' <<<"$got"), not the two broken pairs"

cp "$reference/fresh_0250M_MS.HDF" "$broken"
cp "$reference/fresh_0250M_MS.HDF" "$late"
if [ -n "$checking" ]; then
    # --retry-failed in the first run's folder runs the failed pairs again and nothing else
    # (not the pair completed since); the joblog then lists what still fails. One broken
    # pair is fixed, then the other, then nothing is left to retry.
    joblog=$first/calattr.joblog
    jobs_before=$(wc -l <"$joblog")
    for retry in "1 2" "0 1" "0 0"; do
        read -r want_status want_jobs <<<"$retry"
        run_block "$first" "$heading" 3 "$archive"
        [ "$status" = "$want_status" ] ||
            fail "--retry-failed: status $status, not $want_status: $(cat "$first/calattr-errors.log")"
        [ "$(wc -l <"$joblog")" -eq $((jobs_before + want_jobs)) ] ||
            fail "--retry-failed ran $(($(wc -l <"$joblog") - jobs_before)) commands, not the $want_jobs failed pairs"
        jobs_before=$(wc -l <"$joblog")
        if [ "$want_status" = 1 ]; then
            grep -qF "[ERROR] ${broken_nl//$'\n'/\\n}: " "$first/calattr-errors.log" ||
                fail "--retry-failed: the broken granule is not in the log: $(cat "$first/calattr-errors.log")"
            [ "$(joblog_failed "$first" calattr.joblog)" = "$(pair_set "${failed_pairs[@]:2}")" ] ||
                fail "--retry-failed: the joblog does not list exactly the pair still broken"
            expect_unchanged "$broken_nl"
            cp "$reference/fresh_0250M_MS.HDF" "$broken_nl"
        else
            [ -s "$first/calattr-errors.log" ] && fail "--retry-failed: the log is not empty: $(cat "$first/calattr-errors.log")"
            [ -z "$(joblog_failed "$first" calattr.joblog)" ] || fail "--retry-failed: the joblog still lists failed pairs"
        fi
    done
    expect_annotated "${failed_pairs[@]}"
    expect_unchanged "${late/_0250M_/_1000M_}"

    audit "between the runs" "$late" "${late/_0250M_/_1000M_}"
    [ "$status" != 0 ] || fail "between the runs: the check's status is 0"
else
    cp "$reference/fresh_0250M_MS.HDF" "$broken_nl"
fi

# The retry: the causes fixed and the late partner arrived, the same commands again.
run_recipe "$archive"
[ "$status" = 0 ] || fail "retry: status $status, not 0: $log"
[ -z "$log" ] || fail "retry: the log is not empty: $log"
expect_annotated "$archive"/2011/*/*_0250M_MS.HDF "$archive"/2011/*/*_1000M_MS.HDF
case $heading in
*xargs*)
    if [ ! -e "$dir/calattr-failed.list" ] || [ -s "$dir/calattr-failed.list" ]; then
        fail "retry: the failed-pair list is missing or not empty"
    fi
    ;;
esac
if [ -n "$checking" ]; then
    audit "after the run"
    [ "$status" = 0 ] || fail "after the run: the check's status is $status, not 0"
fi

# Nothing to do is a failure that says why, never an empty log and status 0.
mkdir "$scratch/empty"
for case in "$scratch/empty|no granule pairs found" "$scratch/archiv|not a directory that can be searched"; do
    run_recipe "${case%%|*}"
    [ "$status" != 0 ] || fail "${case%%|*}: status 0"
    grep -qF "${case#*|}" <<<"$log" || fail "${case%%|*}: the log does not say '${case#*|}': $log"
    grep -qF "Invalid number of input arguments" <<<"$log" &&
        fail "${case%%|*}: fy-calattr was run without a pair: $log"
done

finish "recipe: $heading"
