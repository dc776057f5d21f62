#!/usr/bin/env bash
# fy-calattr-pairs on a small archive, and the archive recipe built on it:
#   fy-calattr-pairs DIR | xargs -0 -n 2 -P 2 fy-calattr
#
#   pairs_test.sh FY_CALATTR_BIN GRANULE_MAKER PAIRS_SCRIPT
tool=$1 make_granules=$2 pairs=$3

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
work=$scratch
# The recipe names the program as a user has it on PATH.
mkdir "$work/bin"
ln -s "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")" "$work/bin/fy-calattr"
export PATH="$work/bin:$PATH"

pair() { # DIR STEM: makes DIR/STEM_0250M_MS.HDF and DIR/STEM_1000M_MS.HDF
    mkdir -p "$1"
    "$make_granules" "$1/$2_0250M_MS.HDF" "$1/$2_1000M_MS.HDF" || fail "cannot make $1/$2"
}

archive=$work/archive
pair "$archive/2011/001" FY3B_MERSI_GBAL_L1_20110101_0000
pair "$archive/2011/001" FY3B_MERSI_GBAL_L1_20110101_0005
pair "$archive/2011/002 second day" "FY3B_MERSI_GBAL_L1_20110102_0000 copy"
newline_stem=$'FY3B_MERSI_GBAL_L1_20110102_0005\nodd'
pair "$archive/2011/002 second day" "$newline_stem"
# A granule whose partner is missing, and files that are not granules.
"$make_granules" "$work/spare.HDF" "$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0010_1000M_MS.HDF"
unpaired=$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0010_1000M_MS.HDF
touch "$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0000_GEO1K_MS.HDF" \
      "$archive/2011/001/FY3B_MERSI_GBAL_L1_20110101_0000_0250M_MS.HDF.md5"

expected_pairs() { # one line per pair: "<250 m>|<1000 m>", sorted
    find "$archive" -name '*_0250M_MS.HDF' -print0 | sort -z |
        while IFS= read -r -d '' f; do printf '%s|%s\n' "$f" "${f/_0250M_/_1000M_}"; done
}
printed_pairs() { # the same from the script's NUL-separated output
    while IFS= read -r -d '' a && IFS= read -r -d '' b; do printf '%s|%s\n' "$a" "$b"; done <"$1" |
        sort
}

# Unpaired granule: reported by name, pairs still printed, exit status 1.
"$pairs" "$archive" >"$work/out" 2>"$work/err"; status=$?
[ "$status" -eq 1 ] || fail "with an unpaired granule the script exited $status, not 1"
[ "$(printed_pairs "$work/out")" = "$(expected_pairs)" ] ||
    fail "printed pairs differ: $(printed_pairs "$work/out" | tr '\n' ' ')"
[ "$(tr -cd '\0' <"$work/out" | wc -c)" -eq 8 ] || fail "not 4 pairs of NUL-terminated paths"
grep -qF "unpaired granule (no 0250M partner): $unpaired" "$work/err" ||
    fail "the unpaired granule is not reported: $(cat "$work/err")"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "more reported than the unpaired granule: $(cat "$work/err")"

# The recipe: every pair annotated, also the names with a space and a newline.
"$pairs" "$archive" 2>/dev/null | xargs -0 -n 2 -P 2 fy-calattr 2>"$work/err"; status=$?
[ "$status" -eq 0 ] || fail "xargs run exited $status: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "xargs run printed: $(cat "$work/err")"
# Read back NUL-separated, so the pair with a newline in its names is checked too.
while IFS= read -r -d '' fine && IFS= read -r -d '' coarse; do
    for r in 1 2 3 4; do
        for k in k0 k1 k2; do
            h5dump -a "/EV_250_RefSB_b$r/$k" "$fine" 2>/dev/null | grep -q 'SIMPLE { ( 1 ) / ( 1 ) }' ||
                fail "$fine: EV_250_RefSB_b$r/$k missing"
        done
    done
    for k in k0 k1 k2; do
        h5dump -a "/EV_250_Aggr.1KM_RefSB/$k" "$coarse" 2>/dev/null | grep -q 'SIMPLE { ( 4 ) / ( 4 ) }' ||
            fail "$coarse: EV_250_Aggr.1KM_RefSB/$k missing"
        h5dump -a "/EV_1KM_RefSB/$k" "$coarse" 2>/dev/null | grep -q 'SIMPLE { ( 15 ) / ( 15 ) }' ||
            fail "$coarse: EV_1KM_RefSB/$k missing"
    done
done <"$work/out"
# The unpaired granule and the other files were left alone.
h5dump -A "$unpaired" | grep -q '"k0"' && fail "the unpaired granule was annotated"

# A second run of the recipe succeeds and prints nothing.
"$pairs" "$archive" 2>/dev/null | xargs -0 -n 2 -P 2 fy-calattr 2>"$work/err"; status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/err" ] || fail "second xargs run exited $status: $(cat "$work/err")"

# Once every granule has its partner the script exits 0.
rm "$unpaired"
"$pairs" "$archive" >/dev/null 2>"$work/err"; status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/err" ] || fail "all paired: exit $status: $(cat "$work/err")"

# A pair that cannot be annotated makes xargs fail, so the run is known to need a retry;
# the good pair beside it is annotated all the same.
bad=$work/bad
pair "$bad" FY3B_MERSI_GBAL_L1_20110103_0000
echo "not an HDF5 file" >"$bad/FY3B_MERSI_GBAL_L1_20110103_0005_0250M_MS.HDF"
"$make_granules" "$work/spare.HDF" "$bad/FY3B_MERSI_GBAL_L1_20110103_0005_1000M_MS.HDF"
"$pairs" "$bad" | xargs -0 -n 2 -P 2 fy-calattr 2>"$work/err"; status=$?
[ "$status" -eq 123 ] || fail "xargs with a failing pair exited $status, not 123"
grep -qF "[ERROR] $bad/FY3B_MERSI_GBAL_L1_20110103_0005_0250M_MS.HDF: " "$work/err" ||
    fail "the failing granule is not named: $(cat "$work/err")"
h5dump -a /EV_1KM_RefSB/k0 "$bad/FY3B_MERSI_GBAL_L1_20110103_0000_1000M_MS.HDF" >/dev/null 2>&1 ||
    fail "the good pair beside the failing one is not annotated"
h5dump -a /EV_1KM_RefSB/k0 "$bad/FY3B_MERSI_GBAL_L1_20110103_0005_1000M_MS.HDF" >/dev/null 2>&1 ||
    fail "the 1000 m granule of the failing pair is not annotated"

# Archives reached through symbolic links: a root that is a link, linked subfolders and
# linked granules are followed, and a granule reached twice is listed (or reported) once.
links=$work/links
pair "$links/real/day1" A
pair "$links/elsewhere" B                       # outside the root, reached by a link only
pair "$links/files" C                           # granules linked one by one
mkdir "$links/real/day3"
ln -s "$links/real" "$links/root"
ln -s ../elsewhere "$links/real/day2"
ln -s day1 "$links/real/day1-again"             # the same pair by a second path
ln -s "$links/files/C_0250M_MS.HDF" "$links/real/day3/C_0250M_MS.HDF"
ln -s "$links/files/C_1000M_MS.HDF" "$links/real/day3/C_1000M_MS.HDF"
"$pairs" "$links/root" >"$work/out" 2>"$work/err"; status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/err" ] || fail "linked archive: exit $status: $(cat "$work/err")"
got=$(printed_pairs "$work/out" | sed 's/_0250M_MS.HDF|.*//; s|.*/||' | sort | tr '\n' ' ')
[ "$got" = "A B C " ] || fail "linked archive: pairs of $got, not A B C once each"
# A lone granule reached by two paths is one unpaired granule; a broken link is reported.
rm "$links/elsewhere/B_0250M_MS.HDF"
ln -s "$links/elsewhere" "$links/real/day2-again"
ln -s nowhere "$links/real/day1/D_0250M_MS.HDF"
"$pairs" "$links/root" >"$work/out" 2>"$work/err"; status=$?
[ "$status" -eq 1 ] || fail "linked archive with a lone granule exited $status, not 1"
[ "$(grep -c 'unpaired granule (no 0250M partner): .*/B_1000M_MS.HDF$' "$work/err")" -eq 1 ] ||
    fail "the lone granule reached twice is not reported once: $(cat "$work/err")"
[ "$(grep -c 'broken link, left out: .*/D_0250M_MS.HDF$' "$work/err")" -eq 1 ] ||
    fail "the broken link is not reported once: $(cat "$work/err")"
[ "$(wc -l <"$work/err")" -eq 2 ] || fail "linked archive: more was reported: $(cat "$work/err")"
[ "$(tr -cd '\0' <"$work/out" | wc -c)" -eq 4 ] || fail "linked archive: not the 2 pairs left"

# A granule that two paths pair with two different partners would be written by two runs at
# once: one pair is printed, the other is reported and left out.
pair "$work/twice/a" T
mkdir "$work/twice/b"
ln -s ../a/T_0250M_MS.HDF "$work/twice/b/T_0250M_MS.HDF"
cp "$work/twice/a/T_1000M_MS.HDF" "$work/twice/b/T_1000M_MS.HDF"
"$pairs" "$work/twice" >"$work/out" 2>"$work/err"; status=$?
[ "$status" -eq 1 ] || fail "a granule in two pairs: exit $status, not 1"
[ "$(tr -cd '\0' <"$work/out" | wc -c)" -eq 2 ] || fail "a granule in two pairs: not exactly one pair printed"
grep -qF "granule already in another pair, left out: " "$work/err" ||
    fail "a granule in two pairs is not reported: $(cat "$work/err")"

# Finding nothing is a failure with a reason, never an empty list and status 0.
mkdir "$work/empty" "$work/coarse-only"
"$make_granules" "$work/spare.HDF" "$work/coarse-only/E_1000M_MS.HDF"
for case in "empty|no granule pairs found under: $work/empty" \
            "coarse-only|unpaired granule (no 0250M partner): $work/coarse-only/E_1000M_MS.HDF"; do
    dir=$work/${case%%|*} message=${case#*|}
    "$pairs" "$dir" >"$work/out" 2>"$work/err"; status=$?
    [ "$status" -eq 1 ] || fail "${case%%|*}: exit $status, not 1"
    [ ! -s "$work/out" ] || fail "${case%%|*}: printed pairs"
    grep -qF "$message" "$work/err" || fail "${case%%|*}: no '$message' in: $(cat "$work/err")"
    grep -qF "no granule pairs found" "$work/err" || fail "${case%%|*}: does not say no pair was found"
done

# Other tokens, and wrong usage.
pair "$work/other" FY3C_VIRR_X
for f in "$work/other"/*_0250M_MS.HDF; do mv "$f" "${f/_0250M_MS/_QKM}"; done
for f in "$work/other"/*_1000M_MS.HDF; do mv "$f" "${f/_1000M_MS/_1KM}"; done
n=$("$pairs" --fine QKM --coarse 1KM "$work/other" | tr -cd '\0' | wc -c)
[ "$n" -eq 2 ] || fail "--fine/--coarse found $n paths, not 2"
"$pairs" "$work/no such dir" >/dev/null 2>&1; status=$?
[ "$status" -eq 2 ] || fail "a missing directory gave $status, not 2"
"$pairs" >/dev/null 2>&1; status=$?
[ "$status" -eq 2 ] || fail "no directory gave $status, not 2"
"$pairs" --help | grep -q '^Usage: ' || fail "--help prints no usage"

finish "archive pairs"
