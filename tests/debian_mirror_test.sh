#!/usr/bin/env bash
# Which Debian mirror .ci/debian-mirror takes from an apt configuration: one table of apt
# folders, each with the mirror it must print, or none (status 1 and a message).
#
#   debian_mirror_test.sh DEBIAN_MIRROR_SCRIPT
script=$1

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

# case NAME EXPECTED FILE CONTENT [FILE CONTENT]...: an apt folder holding the files; EXPECTED
# is the mirror, or "" for none.
case_() {
    local name=$1 expected=$2 etc=$scratch/$1 out status
    shift 2
    mkdir -p "$etc/sources.list.d"
    while [ $# -gt 0 ]; do
        printf '%s\n' "$2" >"$etc/$1"
        shift 2
    done
    out=$("$script" "$etc" 2>"$scratch/$name.err")
    status=$?
    if [ -n "$expected" ]; then
        [ "$status" -eq 0 ] && [ "$out" = "$expected" ] ||
            fail "$name: printed '$out' with status $status, not $expected: $(cat "$scratch/$name.err")"
    else
        [ "$status" -eq 1 ] && [ -z "$out" ] && grep -q "no Debian mirror in the apt sources" "$scratch/$name.err" ||
            fail "$name: status $status, printed '$out' and '$(cat "$scratch/$name.err")', not a clear refusal"
    fi
}

case_ one-line http://mirror.example/debian \
    sources.list "deb http://mirror.example/debian/ bookworm main"
case_ one-line-options-and-comments http://mirror.example/debian \
    sources.list "# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm main # here"
case_ security-and-updates-first http://mirror.example/debian \
    sources.list "deb http://security.example/debian-security bookworm-security main
deb http://mirror.example/debian bookworm-updates main
deb http://mirror.example/debian bookworm main"
case_ list-file-without-sources.list https://mirror.example/debian \
    sources.list.d/local.list "deb-src https://mirror.example/debian trixie main"
case_ other-repositories-only "" \
    sources.list.d/vendor.list "deb https://vendor.example/apt cloud-sdk main" \
    sources.list.d/node.sources "Types: deb
URIs: https://node.example/node_20.x
Suites: nodistro
Components: main"
case_ deb822 http://mirror.example/debian \
    sources.list.d/debian.sources "Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
# a comment inside the paragraph
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
case_ deb822-continuation-and-case http://mirror.example/debian \
    sources.list.d/debian.sources "types: deb deb-src
uris:
 http://mirror.example/debian
 http://second.example/debian
suites:
 trixie
components: main"
case_ deb822-disabled-entry http://mirror.example/debian \
    sources.list.d/a.sources "Enabled: no
Types: deb
URIs: http://disabled.example/debian
Suites: stable
Components: main" \
    sources.list.d/b.sources "Types: deb
URIs: http://mirror.example/debian
Suites: stable
Components: main"
case_ no-sources-at-all ""

finish "Debian mirror from apt's sources"
