#!/usr/bin/env bash
# What can be checked of the Debian package (debian/) without building it: make deb builds it
# in a Debian root (.ci/debian-root). The version in debian/changelog, which the build writes,
# is the project's; the package links Debian's shared HDF5 with the hardening flags on, and
# its run-time dependencies are dpkg-shlibdeps' alone; debian/copyright carries LICENSE's
# terms word for word; make deb installs every package the build depends on.
#
#   packaging_test.sh SOURCE_DIR PROJECT_VERSION
src=$1 version=$2

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"

# field FILE PARAGRAPH NAME: the value of field NAME in the PARAGRAPH-th paragraph of the
# control-format FILE (continuation lines joined, comments left out), or nothing.
field() {
    awk -v want="$2" -v name="$3" '
        BEGIN { p = 1 }
        /^#/ { next }
        /^[ \t]*$/ { if (seen) p++; seen = 0; next }
        { seen = 1 }
        p != want { next }
        /^[^ \t]/ { on = tolower(substr($0, 1, index($0, ":") - 1)) == tolower(name)
                    if (on) { v = substr($0, index($0, ":") + 1); sub(/^[ \t]+/, "", v); out = v }
                    next }
        on { v = $0; sub(/^[ \t]+/, "", v); out = out " " v }
        END { print out }
    ' "$1"
}

# The changelog the build writes names the project's version, and dpkg reads it so.
changelog=$("$src/scripts/build-debian-package" --changelog) || fail "build-debian-package --changelog failed"
[ "$(head -n 1 <<<"$changelog")" = "fy-calattr ($version) unstable; urgency=medium" ] ||
    fail "debian/changelog would begin '$(head -n 1 <<<"$changelog")', not with version $version"
if command -v dpkg-parsechangelog >/dev/null; then
    printf '%s\n' "$changelog" >"$scratch/changelog"
    parsed=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1)
    [ "$parsed" = "$version" ] || fail "dpkg-parsechangelog reads the version '$parsed', not $version"
fi
[ ! -e "$src/debian/changelog" ] || fail "debian/changelog is in the source tree: CMakeLists.txt alone keeps the version"

control=$src/debian/control
for entry in "1|Source|fy-calattr" "1|Section|science" "1|Rules-Requires-Root|no" \
             "2|Package|fy-calattr" "2|Architecture|any"; do
    IFS='|' read -r p name want <<<"$entry"
    got=$(field "$control" "$p" "$name")
    [ "$got" = "$want" ] || fail "debian/control: $name is '$got', not '$want'"
done
[ -z "$(field "$control" 1 Homepage)" ] || fail "debian/control names a Homepage"
grep -q 'debhelper-compat (= 13)' <<<"$(field "$control" 1 Build-Depends)" ||
    fail "debian/control does not build with debhelper compat 13"
# The run-time dependencies: dpkg-shlibdeps' and debhelper's substitutions, and no shared
# library written by hand.
depends=$(field "$control" 2 Depends)
[ "$depends" = '${shlibs:Depends}, ${misc:Depends}' ] ||
    fail "debian/control: the package depends on '$depends', not on \${shlibs:Depends}, \${misc:Depends}"

rules=$src/debian/rules
[ -x "$rules" ] || fail "debian/rules is not executable"
grep -qx 'export DEB_BUILD_MAINT_OPTIONS = hardening=+all' "$rules" || fail "debian/rules does not set hardening=+all"
grep -q -- '-DCALATTR_STATIC_HDF5=OFF' "$rules" || fail "debian/rules does not link the shared HDF5"
grep -qE '^	dh \$@ --buildsystem=cmake$' "$rules" || fail "debian/rules does not build with dh and CMake"

# The licence's terms, from its first clause on, are LICENSE's.
# The format's address comes from the system's dpkg, as the build writes it in.
copyright=$scratch/copyright
"$src/scripts/build-debian-package" --copyright >"$copyright" || fail "build-debian-package --copyright failed"
head -n 1 "$copyright" | grep -qx 'Format: https://[^ ]*/doc/packaging-manuals/copyright-format/1\.0/' ||
    fail "debian/copyright would not be in the machine-readable format"
! grep -q '^Format:' "$src/debian/copyright" || fail "debian/copyright names the format itself"
[ "$(field "$copyright" 2 Copyright)" = "the fy-calattr authors" ] && [ "$(field "$copyright" 2 License)" = BSD-3-Clause ] ||
    fail "debian/copyright's Files paragraph names another holder or licence"
terms=$(awk '/^License: BSD-3-Clause$/ { n++; next } n == 2 && /^ / { sub(/^ /, ""); if ($0 != ".") print }' "$copyright")
licence=$(sed -n '/^Redistribution/,$p' "$src/LICENSE" | grep -v '^$' | sed 's/^ *//')
[ -n "$terms" ] && [ "$(sed 's/^ *//' <<<"$terms")" = "$licence" ] ||
    fail "debian/copyright's BSD-3-Clause text differs from LICENSE's"

# The installed-package test exists and is run.
[ "$(field "$src/debian/tests/control" 1 Tests)" = installed ] && [ -x "$src/debian/tests/installed" ] ||
    fail "debian/tests/control does not run the executable debian/tests/installed"

# make deb installs what the build depends on before it builds.
packages=$(sed -n 's/^DEB_PACKAGES := //p' "$src/Makefile")
for dep in $(field "$control" 1 Build-Depends | tr ',' '\n' | sed 's/(.*)//; s/^ *//; s/ *$//'); do
    [ "$dep" = debhelper-compat ] && dep=debhelper
    grep -qw -- "$dep" <<<"$packages" || fail "make deb does not install $dep, which the build depends on"
done
for dep in dpkg-dev lintian; do
    grep -qw -- "$dep" <<<"$packages" || fail "make deb does not install $dep"
done

finish "packaging"
