# shellcheck shell=bash
# Sourced by the shell tests: failures are counted rather than fatal, so one run shows every
# check that fails; `finish NAME` exits with the verdict, `skip REASON` skips the test. Sets
# `scratch`, a temporary directory removed on exit.
set -u
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$1: $failures check(s) failed" >&2
        exit 1
    fi
    echo "$1: all checks passed"
}
# Skips the test (CTest's SKIP_RETURN_CODE 77) with the reason.
skip() {
    echo "SKIPPED: $*"
    exit 77
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# md_block FILE HEADING N: the N-th fenced code block under the Markdown heading "## HEADING"
# of FILE, as the reader sees it there.
md_block() {
    awk -v heading="## $2" -v want="$3" '
        /^#/ && !fence { inside = ($0 == heading) }
        /^```/ { if (fence) { fence = 0; if (inside) n++ } else fence = 1; next }
        fence && inside && n == want - 1 { print }
    ' "$1"
}
