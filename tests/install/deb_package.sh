#!/usr/bin/env bash
# Builds the Debian packages from the source tree SOURCE_DIR as
# scripts/package does (debhelper), checks each one's control fields
# (names after the SONAME, dependencies computed from the binaries and
# between the packages, the shlibs and symbols entries, the ldconfig
# trigger), the gateway's unit (installed, not enabled) and contents,
# runs lintian --pedantic -I on them when it is there (no error, no warning, no
# other tag than docs/packaging.md lists), and unpacks
# all four into ROOT (dpkg -x), whose usr/ must hold exactly what the
# packages promise.
source "$(dirname "$0")/lib.sh"
source_dir=$1 root=$2
fresh_dir "$WORK"
"$source_dir/scripts/debian-packages" "$WORK" 4 >"$WORK/build.log" 2>&1 ||
  { cat "$WORK/build.log" >&2; fail "the packages do not build"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
major=${FIELDLINK_VERSION%%.*}
deb() { echo "$WORK/$1_${FIELDLINK_VERSION}_$arch.deb"; }
runtime=$(deb "libfieldlink$major") dev=$(deb libfieldlink-dev) tools=$(deb fieldlink-tools)
gateway=$(deb fieldlink-gateway)
for p in "$runtime" "$dev" "$tools" "$gateway"; do
  [[ -f $p ]] || fail "no $p"
  [[ $(dpkg-deb --field "$p" Version) == "$FIELDLINK_VERSION" ]] || fail "$p: not version $FIELDLINK_VERSION"
done

depends() { dpkg-deb --field "$1" Depends; }
[[ $(depends "$runtime") =~ (^|, )libmodbus5\ \(\>=\ [0-9.]+\) ]] || fail "the runtime does not depend on libmodbus5"
[[ $(depends "$runtime") =~ (^|, )libc6\ \( ]] || fail "the runtime's dependencies are not computed"
[[ $(depends "$dev") =~ (^|, )libfieldlink$major\ \(=\ $FIELDLINK_VERSION\) ]] ||
  fail "the development package does not depend on its runtime's version"
[[ $(depends "$tools") =~ (^|, )libfieldlink$major\ \(\>=\ $FIELDLINK_VERSION\) ]] ||
  fail "the tools do not depend on the runtime"
[[ $(depends "$gateway") =~ (^|, )libfieldlink$major\ \(\>=\ $FIELDLINK_VERSION\) ]] &&
  [[ $(depends "$gateway") =~ (^|, )libmosquitto1\ \( ]] ||
  fail "the gateway does not depend on the runtime and libmosquitto1"
dpkg-deb --info "$runtime" shlibs | grep -qx "libfieldlink $major libfieldlink$major (>= $FIELDLINK_VERSION)" ||
  fail "no shlibs entry for libfieldlink $major"
dpkg-deb --info "$runtime" triggers | grep -qx "activate-noawait ldconfig" || fail "no ldconfig trigger"
# Every export in the symbols file, and nothing else.
exports=$(sed -nE 's/^FIELDLINK_API .*FIELDLINK_CALL (\w+)\(.*/\1/p' "$source_dir/include/fieldlink.h" | sort)
[[ $(dpkg-deb --info "$runtime" symbols | sed -nE 's/^ (\w+)@Base .*/\1/p' | sort) == "$exports" ]] ||
  fail "the symbols file does not list exactly the exports of fieldlink.h"

fresh_dir "$root"
for p in "$runtime" "$dev" "$tools" "$gateway"; do dpkg -x "$p" "$root"; done
listing() { dpkg-deb --contents "$1" | awk '{print $6}' | sed -nE 's|^\./usr/||p' | grep -v '/$' | sort; }
expect_in() {
  local package=$1
  shift
  for entry in "$@"; do
    grep -qx -- "$entry" <(listing "$package") || fail "$(basename "$package") lacks $entry"
  done
}
expect_in "$runtime" "lib/$multiarch/libfieldlink.so.$major" "lib/$multiarch/libfieldlink.so.$FIELDLINK_VERSION" \
  "share/doc/libfieldlink$major/copyright" "share/doc/libfieldlink$major/changelog.gz"
expect_in "$dev" include/fieldlink.h include/fieldlink_version.h "lib/$multiarch/libfieldlink.so" \
  "lib/$multiarch/pkgconfig/fieldlink.pc" "lib/$multiarch/cmake/fieldlink/fieldlinkConfig.cmake" \
  share/man/man3/fieldlink.3.gz share/doc/libfieldlink-dev/copyright
expect_in "$tools" bin/fieldlink bin/fieldlink-sim share/man/man1/fieldlink.1.gz \
  share/man/man1/fieldlink-sim.1.gz share/doc/fieldlink-tools/copyright \
  share/doc/fieldlink-tools/calibration.md share/doc/fieldlink-tools/console.md \
  share/doc/fieldlink-tools/trace.md share/doc/fieldlink-tools/simulator.md \
  share/doc/fieldlink-tools/examples/calibration.csv share/doc/fieldlink-tools/images/console.png
expect_in "$gateway" bin/fieldlink-gateway share/man/man1/fieldlink-gateway.1.gz \
  share/doc/fieldlink-gateway/gateway.md share/doc/fieldlink-gateway/examples/gateway.yaml \
  share/doc/fieldlink-gateway/copyright
grep -q ' \./lib/systemd/system/fieldlink-gateway\.service$' <<<"$(dpkg-deb --contents "$gateway")" ||
  fail "the gateway package lacks its systemd unit"
# Installed, not enabled and not started: the site's configuration comes first.
# debhelper's snippet then only keeps the state of a unit that the
# administrator enabled (debian-installed), and starts nothing.
postinst=$(dpkg-deb --ctrl-tarfile "$gateway" | tar -xOf - ./postinst 2>/dev/null || true)
if ! grep -q "deb-systemd-helper debian-installed 'fieldlink-gateway.service'" <<<"$postinst" ||
  grep -q 'deb-systemd-invoke' <<<"$postinst"; then
  fail "the gateway package enables or starts its unit"
fi
# The gateway's store: its system user made, then its directory with that owner.
tmpfiles=$(dpkg-deb --fsys-tarfile "$gateway" | tar -xOf - ./usr/lib/tmpfiles.d/fieldlink-gateway.conf 2>/dev/null || true)
sysusers=$(dpkg-deb --fsys-tarfile "$gateway" | tar -xOf - ./usr/lib/sysusers.d/fieldlink-gateway.conf 2>/dev/null || true)
grep -qE '^d /var/lib/fieldlink-gateway 0750 _fieldlink-gateway _fieldlink-gateway' <<<"$tmpfiles" &&
  grep -qE '^u _fieldlink-gateway ' <<<"$sysusers" ||
  fail "the gateway package does not make its user and its store's directory"
order=$(grep -o 'systemd-sysusers\|systemd-tmpfiles' <<<"$postinst" | uniq | tr '\n' ' ')
[[ $order == "systemd-sysusers systemd-tmpfiles " ]] ||
  fail "the gateway package's postinst does not make the user before the directory ($order)"
# The library in the runtime package only; the tools find it by the system's search.
for p in "$dev" "$tools" "$gateway"; do
  if listing "$p" | grep -q 'libfieldlink\.so\.'; then fail "$(basename "$p") holds the library"; fi
done
if readelf -d "$root/usr/bin/fieldlink" | grep -qE 'R(UN)?PATH'; then fail "the tool carries a search path"; fi
LIBDIR=lib/$multiarch expect_soname "$root/usr"
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$root/usr/share/doc/libfieldlink$major/copyright" || fail "the copyright file is not machine-readable"
# The programs contain CLI11 (BSD-3-clause: its notice must come with the
# binaries) and nlohmann-json (Expat) from header-only build dependencies,
# whose copyright files are not on the user's machine: the packages' own
# copyright file carries their notices.
for package in fieldlink-tools fieldlink-gateway; do
  copyright=$root/usr/share/doc/$package/copyright
  for notice in "University of Cincinnati" "Niels Lohmann" "^License: BSD-3-clause$" \
    "Redistributions in binary form must reproduce the above copyright"; do
    grep -q -- "$notice" "$copyright" || fail "$package's copyright file lacks '$notice'"
  done
done
zcat "$root/usr/share/man/man1/fieldlink.1.gz" | grep -q '^\.SH' || fail "fieldlink.1 is no man page"
# fieldlink(1) has every command of the tool, with its options, and examples.
man1=$(zcat "$root/usr/share/man/man1/fieldlink.1.gz")
commands=$(LD_LIBRARY_PATH=$root/usr/lib/$multiarch "$root/usr/bin/fieldlink" --help |
           sed -n '/^Subcommands:/,$p' | sed -nE 's/^  ([a-z]+) .*/\1/p')
[[ $(wc -l <<<"$commands") -ge 10 ]] || fail "fieldlink --help lists only: $commands"
for command in $commands; do
  grep -qx "\.SS $command" <<<"$man1" || fail "fieldlink.1 does not describe the command $command"
done
grep -q -- '--points' <<<"$man1" && grep -qx '\.SH EXAMPLES' <<<"$man1" ||
  fail "fieldlink.1 lacks the commands' options or the examples"
# fieldlink-gateway(1) and the unit name files that the packages hold.
man_gateway=$(zcat "$root/usr/share/man/man1/fieldlink-gateway.1.gz")
grep -qx '\.SH FILES' <<<"$man_gateway" || fail "fieldlink-gateway.1 has no FILES"
named=$(grep -oE '/usr/share/doc/[^ ]+' <<<"$man_gateway" | sed 's/\\-/-/g; s/[.,]$//' | sort -u)
[[ -n $named ]] || fail "fieldlink-gateway.1 names no installed guide"
unit=$root/lib/systemd/system/fieldlink-gateway.service
named+=$'\n'$(sed -nE 's|^Documentation=.*file://(\S+).*|\1|p' "$unit")
named+=$'\n'$(grep -oE '/usr/share/doc/[^ )]+' "$unit")
while read -r file; do
  [[ -e $root$file ]] || fail "fieldlink-gateway.1 or its unit names $file, which no package holds"
done <<<"$named"
grep -q '^Documentation=man:fieldlink-gateway(1) ' "$unit" || fail "the unit does not name its man page"
# The packaged fieldlink.pc names the system's folders as they are: plain flags.
pc=$root/usr/lib/$multiarch/pkgconfig/fieldlink.pc
if grep -q '\.\.' "$pc"; then fail "fieldlink.pc names unnormalised paths: $(cat "$pc")"; fi
[[ $(PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --cflags --libs fieldlink | xargs) == -lfieldlink ]] ||
  fail "the packaged fieldlink.pc does not give plain -lfieldlink"
LD_LIBRARY_PATH=$root/usr/lib/$multiarch "$root/usr/bin/fieldlink" --version | grep -qx "fieldlink $FIELDLINK_VERSION" ||
  fail "the packaged tool does not run"

if command -v lintian >/dev/null; then
  report=$(lintian --pedantic -I "$runtime" "$dev" "$tools" "$gateway" 2>&1 | grep -E '^[EWIPX]: ' || true)
  tags=$(grep -E '^[EW]: ' <<<"$report" || true)
  [[ -z $tags ]] || { echo "$tags" >&2; fail "lintian has errors or warnings"; }
  # Informational and pedantic tags: only those that docs/packaging.md lists.
  allowed=$(sed -n '/^## lintian/,/^## /p' "$source_dir/docs/packaging.md" | sed -nE 's/^- `([a-z0-9-]+)`.*/\1/p')
  [[ -n $allowed ]] || fail "docs/packaging.md lists no lintian tags"
  while read -r line; do
    [[ -z $line ]] && continue
    tag=$(awk '{print $3}' <<<"$line")
    grep -qx -- "$tag" <<<"$allowed" || fail "lintian reports a tag that docs/packaging.md does not list: $line"
  done <<<"$(grep -vE '^[EW]: ' <<<"$report" || true)"
  echo "lintian --pedantic -I: no errors, no warnings, no tags but the documented ones"
else
  echo "lintian is not installed: not run"
fi
echo "$(basename "$runtime") $(basename "$dev") $(basename "$tools") $(basename "$gateway"): as expected"
