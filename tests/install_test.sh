#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a user gets there: the program,
# its usage message, the pairing script and a manual page that man renders cleanly.
#
#   install_test.sh CMAKE BUILD_DIR GRANULE_MAKER
cmake=$1 build=$2 make_granules=$3

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
prefix=$scratch

if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch.log" 2>&1; then
    cat "$scratch.log" >&2
    rm -f "$scratch.log"
    echo "FAIL: cmake --install" >&2
    exit 1
fi
rm -f "$scratch.log"

tool=$prefix/bin/fy-calattr
[ -x "$tool" ] || fail "no executable $tool"
[ -x "$prefix/bin/fy-calattr-pairs" ] || fail "no executable fy-calattr-pairs in $prefix/bin"

# Wrong argument counts, from the installed copy: exit 1, the two-line message naming the
# program as invoked, nothing on standard output.
expected=$(printf '[ERROR] Invalid number of input arguments.\n\tUsage: %s <FY L1B 250m file> <FY L1B 1000m file>' "$tool")
for args in "" "one" "one two three"; do
    # shellcheck disable=SC2086  # the argument lists are split on purpose
    out=$("$tool" $args 2>"$prefix/err"); status=$?
    [ "$status" -eq 1 ] || fail "'fy-calattr $args' exited $status, not 1"
    [ -z "$out" ] || fail "'fy-calattr $args' printed on standard output: $out"
    [ "$(cat "$prefix/err")" = "$expected" ] ||
        fail "'fy-calattr $args' said: $(cat "$prefix/err")"
done

# The installed program runs outside the build tree and annotates a pair.
mkdir "$prefix/data"
"$make_granules" "$prefix/data/a_0250M.HDF" "$prefix/data/a_1000M.HDF" ||
    fail "cannot make a granule pair"
out=$("$tool" "$prefix/data/a_0250M.HDF" "$prefix/data/a_1000M.HDF" 2>&1); status=$?
[ "$status" -eq 0 ] && [ -z "$out" ] || fail "installed fy-calattr exited $status: $out"
h5dump -a /EV_1KM_RefSB/k2 "$prefix/data/a_1000M.HDF" | grep -q 'SIMPLE { ( 15 ) / ( 15 ) }' ||
    fail "installed fy-calattr did not write EV_1KM_RefSB/k2"

# The licence's text is installed with the program, whose --version names it.
[ -f "$prefix/share/doc/fy-calattr/LICENSE" ] || fail "no LICENSE in $prefix/share/doc/fy-calattr"
version=$("$tool" --version | sed -n '1s/^fy-calattr //p')
[ -n "$version" ] || fail "fy-calattr --version names no version: $("$tool" --version)"
"$tool" --version | grep -qx 'License: BSD-3-Clause (the BSD 3-Clause License)' ||
    fail "fy-calattr --version names no licence: $("$tool" --version)"

# Each page renders without a single warning from man or groff, is found where man looks
# for section 1 under the prefix, has the sections a reader looks for, and names in its
# header the version of the program installed with it.
for entry in "fy-calattr|MESSAGES" "fy-calattr-pairs|OPTIONS MESSAGES"; do
    name=${entry%%|*} page=$prefix/share/man/man1/${entry%%|*}.1
    [ -f "$page" ] || { fail "no manual page at $page"; continue; }
    warnings=$(MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns about $name(1): $warnings"
    found=$(man -M "$prefix/share/man" -w "$name" 2>&1)
    [ "$found" = "$page" ] || fail "man -M PREFIX/share/man does not find $name(1): $found"
    header=$(sed -n '1s/^\.TH [^ ]* 1 [^ ]* "\([^"]*\)".*/\1/p' "$page")
    [ "$header" = "fy-calattr $version" ] || fail "$name(1)'s header names '$header', not fy-calattr $version"
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ${entry#*|} EXAMPLES COPYRIGHT "SEE ALSO"; do
        grep -q "^$section" <<<"$text" || fail "$name(1) has no $section section"
    done
    # The archive example is the tested xargs recipe of docs/archives.md, line for line:
    # safe to rerun, nothing skipped silently, the failed pairs listed.
    while IFS= read -r line; do
        grep -qxF -- "$line" <<<"$(sed 's/^ *//' <<<"$text")" ||
            fail "$name(1)'s archive example lacks the recipe's line: $line"
    done < <(md_block "$(dirname "$0")/../docs/archives.md" "One machine: xargs" 1 | sed 's/^ *//')
    [ "$name" = fy-calattr ] || continue
    grep -q 'run it again on the same pair' <<<"$text" || fail "the page does not say what to do after an interruption"
done

out=$("$prefix/bin/fy-calattr-pairs" --help); status=$?
[ "$status" -eq 0 ] && grep -q '^Usage: fy-calattr-pairs' <<<"$out" ||
    fail "fy-calattr-pairs --help exited $status: $out"

finish "install"
