#!/usr/bin/env bash
# Runs a one-machine archive recipe exactly as README.md gives it, over a small archive with
# a broken pair and a granule whose partner arrives later; then the README's retry (the same
# commands again) once the causes are fixed; then over archives with nothing to find.
#
#   recipes_test.sh HEADING FY_CALATTR_BIN GRANULE_MAKER PAIRS_SCRIPT README
#   HEADING: the README heading of the recipe, e.g. "One machine: xargs"
heading=$1 tool=$2 make_granules=$3 pairs_script=$4 readme=$5

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
case $heading in
*parallel*) command -v parallel >/dev/null || skip "GNU parallel is not installed (Debian: parallel)" ;;
esac
# shellcheck source=tests/archive_lib.sh
. "$(dirname "$0")/archive_lib.sh"

# run_recipe ARCHIVE: runs the recipe in its own folder; sets `status` (what its `echo $?`
# printed) and `log` (its calattr-errors.log).
run_recipe() {
    local dir=$scratch/run-$((++runs)) out
    mkdir "$dir"
    out=$(cd "$dir" && bash -c "$(recipe "$heading" 1 "$1")" 2>&1)
    status=${out##*$'\n'}
    [ "$out" = "$status" ] || fail "the recipe printed more than its status: $out"
    log=$(cat "$dir/calattr-errors.log" 2>&1)
}
runs=0

archive=$scratch/archive
good_pair "$archive/2011/001" FY3B_MERSI_GBAL_L1_20110101_0000
good_pair "$archive/2011/001" FY3B_MERSI_GBAL_L1_20110101_0005
good_pair "$archive/2011/002 second day" "FY3B_MERSI_GBAL_L1_20110102_0000 copy"
broken_pair "$archive/2011/002 second day" FY3B_MERSI_GBAL_L1_20110102_0005
broken=$archive/2011/002\ second\ day/FY3B_MERSI_GBAL_L1_20110102_0005_0250M_MS.HDF
late=$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0010_0250M_MS.HDF
cp "$reference/fresh_1000M_MS.HDF" "${late/_0250M_/_1000M_}"
touch "$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0000_GEO1K_MS.HDF"
snapshot "$broken" "${late/_0250M_/_1000M_}"

# First run: the good pairs are annotated, and the status and the one log say what is not.
run_recipe "$archive"
[ "$status" != 0 ] || fail "first run: status 0 with a broken pair and an unpaired granule"
grep -qF "[ERROR] $broken: " <<<"$log" || fail "first run: the broken granule is not in the log: $log"
grep -qF "unpaired granule (no 0250M partner): ${late/_0250M_/_1000M_}" <<<"$log" ||
    fail "first run: the finder's report is not in the log: $log"
expect_annotated "$archive"/2011/001/*0000_*M_MS.HDF "$archive"/2011/001/*0005_*M_MS.HDF \
    "$archive/2011/002 second day"/*copy_*M_MS.HDF "${broken/_0250M_/_1000M_}"
expect_unchanged "$broken" "${late/_0250M_/_1000M_}"

# The retry: the causes fixed and the late partner arrived, the same commands again.
cp "$reference/fresh_0250M_MS.HDF" "$broken"
cp "$reference/fresh_0250M_MS.HDF" "$late"
run_recipe "$archive"
[ "$status" = 0 ] || fail "retry: status $status, not 0: $log"
[ -z "$log" ] || fail "retry: the log is not empty: $log"
expect_annotated "$archive"/2011/*/*_0250M_MS.HDF "$archive"/2011/*/*_1000M_MS.HDF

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
