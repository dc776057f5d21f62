# shellcheck shell=bash
# Sourced by the tests that run the archive recipes: the recipe text taken from
# docs/archives.md itself, a small archive of good and broken pairs, and checks that every good
# granule is annotated exactly and every other file is left byte for byte as it was.
#
# Needs checks.sh sourced first, and `tool`, `make_granules`, `pairs_script`, `recipes` set.

# The recipes call fy-calattr and fy-calattr-pairs from PATH, as a user has them.
mkdir "$scratch/bin"
ln -s "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")" "$scratch/bin/fy-calattr"
ln -s "$(cd "$(dirname "$pairs_script")" && pwd)/$(basename "$pairs_script")" "$scratch/bin/fy-calattr-pairs"
export PATH="$scratch/bin:$PATH"

# recipe_block HEADING N: the N-th fenced code block under the heading "## HEADING" of
# docs/archives.md.
recipe_block() {
    md_block "$recipes" "$1" "$2"
}

# recipe HEADING N ARCHIVE: that block with the recipe's /archive replaced by ARCHIVE.
recipe() {
    local text
    text=$(recipe_block "$1" "$2")
    [ -n "$text" ] || { echo "FAIL: $recipes has no block $2 under '## $1'" >&2; exit 1; }
    printf '%s\n' "${text//\/archive/$3}"
}

# A reference pair, annotated by fy-calattr directly: what every good pair must become.
reference=$scratch/reference
mkdir "$reference"
"$make_granules" "$reference/fresh_0250M_MS.HDF" "$reference/fresh_1000M_MS.HDF" ||
    { echo "FAIL: cannot make granules" >&2; exit 1; }
cp "$reference/fresh_0250M_MS.HDF" "$reference/done_0250M_MS.HDF"
cp "$reference/fresh_1000M_MS.HDF" "$reference/done_1000M_MS.HDF"
fy-calattr "$reference/done_0250M_MS.HDF" "$reference/done_1000M_MS.HDF" ||
    { echo "FAIL: fy-calattr cannot annotate the reference pair" >&2; exit 1; }

# good_pair DIR STEM: a fresh granule pair DIR/STEM_0250M_MS.HDF, DIR/STEM_1000M_MS.HDF.
good_pair() {
    mkdir -p "$1"
    cp "$reference/fresh_0250M_MS.HDF" "$1/$2_0250M_MS.HDF"
    cp "$reference/fresh_1000M_MS.HDF" "$1/$2_1000M_MS.HDF"
}

# broken_pair DIR STEM: a pair whose 250 m granule is not an HDF5 file.
broken_pair() {
    good_pair "$1" "$2"
    echo "not an HDF5 file" >"$1/$2_0250M_MS.HDF"
}

# The whole content of a granule as h5dump shows it, less the line that names the file: read
# through a link of a fixed name, so that a name with a newline takes no more than that line.
content() {
    ln -sfn "$(realpath -- "$1")" "$scratch/content.HDF"
    h5dump "$scratch/content.HDF" 2>&1 | tail -n +2
}

# expect_annotated GRANULE...: each carries exactly what fy-calattr writes on a fresh one.
done_250m=$(content "$reference/done_0250M_MS.HDF")
done_1000m=$(content "$reference/done_1000M_MS.HDF")
expect_annotated() {
    local g
    for g in "$@"; do
        case $g in
        *_0250M_*) [ "$(content "$g")" = "$done_250m" ] ;;
        *) [ "$(content "$g")" = "$done_1000m" ] ;;
        esac || fail "$g is not annotated as fy-calattr annotates it"
    done
}

# snapshot FILE...: copies kept so that expect_unchanged can compare byte for byte.
snapshot() {
    local f
    mkdir -p "$scratch/snapshot"
    for f in "$@"; do
        cp "$f" "$scratch/snapshot/$(printf '%s' "$f" | md5sum | cut -c1-32)"
    done
}
expect_unchanged() {
    local f
    for f in "$@"; do
        cmp -s "$f" "$scratch/snapshot/$(printf '%s' "$f" | md5sum | cut -c1-32)" ||
            fail "$f was changed"
    done
}
