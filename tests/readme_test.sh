#!/usr/bin/env bash
# What the README shows that lives elsewhere too: its archive example is the xargs recipe of
# docs/archives.md, which recipes_test.sh runs, word for word; and it names no version of
# the tool, which lives in CMakeLists.txt alone (--version and the manual pages take it from
# there).
#
#   readme_test.sh SOURCE_DIR
src=$1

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

# No version number in the README: "fy-calattr 1.2.3", "version 1.2", "1.0.0".
grep -nE '(fy-calattr|[Vv]ersion) v?[0-9]+\.[0-9]+|\b[0-9]+\.[0-9]+\.[0-9]+\b' "$src/README.md" |
    grep -vE 'HDF5|zlib|CMake|1\.10\.7|1\.2\.9' &&
    fail "README.md names a version of fy-calattr (above), which CMakeLists.txt alone keeps"

finish "readme"
