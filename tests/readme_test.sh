#!/usr/bin/env bash
# What the README shows that lives elsewhere too: its archive example is the xargs recipe of
# docs/archives.md, which recipes_test.sh runs, word for word; its summary of the exit
# statuses is the one --help prints, word for word, while the manual page's EXIT STATUS, the
# full statement, gives each of those statuses; and it names no version of the tool, which
# lives in CMakeLists.txt alone (--version and the manual pages take it from there).
#
#   readme_test.sh SOURCE_DIR FY_CALATTR
src=$1
tool=$2

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

# sh_blocks FILE: every ```sh block of FILE, each ended by a line "--".
sh_blocks() {
    awk '/^```sh$/ { b = 1; next } b && /^```$/ { b = 0; print "--"; next } b' "$1"
}
recipe=$(md_block "$src/docs/archives.md" "One machine: xargs" 1)
[ -n "$recipe" ] || fail "docs/archives.md has no block under '## One machine: xargs'"
found=no
while IFS= read -r -d '' block; do
    [ "$block" = "$recipe" ] && found=yes
done < <(sh_blocks "$src/README.md" | awk '$0 == "--" { printf "%s", text "\0"; text = ""; next }
    { text = text (text == "" ? "" : "\n") $0 }')
[ "$found" = yes ] || fail "README.md does not show the xargs recipe of docs/archives.md as it is there"

# The exit statuses: the README quotes the end of --help, and the manual page states each.
help_statuses=$("$tool" --help | sed -n '/^Exit status:$/,$p')
[ -n "$help_statuses" ] || fail "fy-calattr --help prints no 'Exit status:' block"
[ "$(md_block "$src/README.md" "Exit status" 1)" = "$help_statuses" ] ||
    fail "README.md's block under '## Exit status' is not the summary fy-calattr --help prints"
man_statuses=$(awk '/^\.SH / { inside = ($0 == ".SH EXIT STATUS") } inside && prev == ".TP" { print } { prev = $0 }' \
    "$src/man/fy-calattr.1")
for status in $(printf '%s\n' "$help_statuses" | sed -n 's/^  \([0-9][0-9]*\)  .*/\1/p'); do
    grep -qx "\.B $status" <<<"$man_statuses" ||
        fail "man/fy-calattr.1's EXIT STATUS has no entry for status $status, which --help names"
done
[ -z "$(sort <<<"$man_statuses" | uniq -d)" ] ||
    fail "man/fy-calattr.1's EXIT STATUS has an entry twice: $(sort <<<"$man_statuses" | uniq -d)"

# No version number in the README: "fy-calattr 1.2.3", "version 1.2", "1.0.0".
grep -nE '(fy-calattr|[Vv]ersion) v?[0-9]+\.[0-9]+|\b[0-9]+\.[0-9]+\.[0-9]+\b' "$src/README.md" |
    grep -vE 'HDF5|zlib|CMake|1\.10\.7|1\.2\.9' &&
    fail "README.md names a version of fy-calattr (above), which CMakeLists.txt alone keeps"

finish "readme"
