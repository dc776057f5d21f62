#!/usr/bin/env bash
# docs/design.md against the commit it describes: its list of the commit's numbered rules
# names each rule that the top of tool/commit/atomic_commit.cpp states, in order, and no other.
#
#   design_test.sh SOURCE_DIR
src=$1

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

# The rules are the numbered paragraphs of the comment that opens the file.
code_rules=$(awk '/^#include/ { exit } { print }' "$src/tool/commit/atomic_commit.cpp" |
    sed -n 's|^// \([0-9][0-9]*\)\. .*|\1|p' | paste -sd ' ' -)
[ -n "$code_rules" ] || fail "tool/commit/atomic_commit.cpp opens with no numbered rules"
doc_rules=$(awk '/^## / { inside = ($0 == "## The commit") } inside' "$src/docs/design.md" |
    sed -n 's/^\([0-9][0-9]*\)\. .*/\1/p' | paste -sd ' ' -)
[ "$doc_rules" = "$code_rules" ] ||
    fail "docs/design.md lists the commit's rules ${doc_rules:-(none)}; tool/commit/atomic_commit.cpp states $code_rules"

finish "design"
