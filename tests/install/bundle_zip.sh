#!/usr/bin/env bash
# Makes the Windows release bundle of the win32 build BUILD_DIR with CPack,
# unpacks it into UNPACK_DIR and checks it as someone who unpacked it would:
# exactly the expected files; a README with Windows line ends that names
# only paths the bundle has; guides whose links all lead somewhere in the
# bundle; the versions, the licence and the third-party notices; the
# Python wheel.
source "$(dirname "$0")/lib.sh"
build_dir=$1 unpack_dir=$2
fresh_dir "$WORK"
"$CPACK_COMMAND" -G ZIP --config "$build_dir/CPackConfig.cmake" -B "$WORK" >"$WORK/cpack.log" ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
name=fieldlink-$FIELDLINK_VERSION-win32
[[ -f $WORK/$name.zip ]] || fail "no $WORK/$name.zip"
fresh_dir "$unpack_dir"
(cd "$unpack_dir" && "$CMAKE_COMMAND" -E tar xf "$WORK/$name.zip")

bundle=$unpack_dir/$name
source_package=$(cd "$build_dir/_deps/libmodbus" && ls libmodbus_*)
{
  cat <<EOF
LICENSE.txt
README.txt
THIRD-PARTY-NOTICES.md
VERSION.txt
bin/fieldlink-sim.exe
bin/fieldlink.dll
bin/fieldlink.exe
docs/calibration.md
docs/console.md
docs/examples/calibration.csv
docs/hosting.md
docs/images/calibration.png
docs/images/console.png
docs/man/fieldlink-sim.1.txt
docs/man/fieldlink.1.txt
docs/man/fieldlink.3.txt
docs/performance.md
docs/reliability.md
docs/simulator.md
docs/trace.md
examples/c/weigh.c
examples/csharp/FieldLink.cs
examples/csharp/Weigh.cs
examples/delphi/FieldLink.pas
examples/python/weigh.py
examples/vb/FieldLink.bas
include/fieldlink.h
include/fieldlink_version.h
lib/fieldlink.def
lib/fieldlink.lib
lib/libfieldlink.dll.a
notices/CLI11-copyright.txt
notices/fmt-copyright.txt
notices/gcc-runtime-copyright.txt
notices/libmodbus-COPYING.LESSER.txt
notices/mingw-w64-runtime-copyright.txt
notices/nlohmann-json-copyright.txt
python/fieldlink-$FIELDLINK_VERSION-py3-none-any.whl
relink/RELINK.txt
relink/include/config.h
relink/include/modbus-version.h
relink/libfieldlink-objects.a
relink/libmodbus.a
EOF
  sed 's|^|relink/|' <<<"$source_package"
} | expect_tree "$bundle"

grep -q "^fieldlink $FIELDLINK_VERSION for 32-bit Windows" "$bundle/VERSION.txt" ||
  fail "VERSION.txt does not name fieldlink $FIELDLINK_VERSION"
grep -q "libmodbus $LIBMODBUS_VERSION " "$bundle/VERSION.txt" ||
  fail "VERSION.txt does not name libmodbus $LIBMODBUS_VERSION"
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$bundle/notices/libmodbus-COPYING.LESSER.txt" ||
  fail "libmodbus-COPYING.LESSER.txt is not the LGPL"
grep -q "winpthreads" "$bundle/notices/mingw-w64-runtime-copyright.txt" ||
  fail "mingw-w64-runtime-copyright.txt does not hold the winpthreads notice"
grep -q "^MIT License" "$bundle/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
[[ $(grep -c '\.dsc$\|\.orig\.tar\.\|\.debian\.tar\.' <<<"$source_package") == 3 ]] ||
  fail "libmodbus's source package is not whole: $source_package"

# The texts for Windows: every line of every text file ends in CR LF, but
# in libmodbus's source package, which stays as Debian signed it.
texts=0
while read -r text; do
  if LC_ALL=C grep -qv $'\r$' "$bundle/$text"; then fail "$text has lines without CR LF"; fi
  texts=$((texts + 1))
done < <(cd "$bundle" && find . -type f -regextype egrep \
           -regex '.*\.(txt|md|h|c|cs|bas|pas|py|def|csv)' ! -path './relink/libmodbus_*' -printf '%P\n')
((texts > 30)) || fail "only $texts text files"

# Every path that the README names (a word with a backslash in it) is there.
named=0
while read -r path; do
  [[ -e $bundle/${path//\\//} ]] || fail "README.txt names $path, which the bundle lacks"
  named=$((named + 1))
done < <(tr -d '\r' <"$bundle/README.txt" | grep -oE '[A-Za-z0-9_.-]+(\\[A-Za-z0-9_.-]*)+' |
         sort -u)
((named > 20)) || fail "README.txt names only $named paths"

# Every relative link of the guides leads to a file or folder of the bundle.
for guide in "$bundle"/docs/*.md; do
  while read -r link; do
    [[ -e $(dirname "$guide")/${link%%#*} ]] ||
      fail "$(basename "$guide") links to $link, which the bundle lacks"
  done < <(grep -oE '\]\([^)#][^)]*\)' "$guide" | sed -E 's/^\]\((.*)\)$/\1/' | grep -v '://' || true)
done

# The wheel holds the package, its declarations included, and the licence.
wheel=$bundle/python/fieldlink-$FIELDLINK_VERSION-py3-none-any.whl
python3 -c 'import sys, zipfile; names = zipfile.ZipFile(sys.argv[1]).namelist(); sys.exit(
    not {"fieldlink/_exports.py", "fieldlink/device.py", "fieldlink/py.typed"} <= set(names))' \
  "$wheel" || fail "the wheel lacks the package's modules"
python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); sys.exit(
    sys.argv[2] not in z.namelist() or z.read(sys.argv[2]) != open(sys.argv[3], "rb").read())' \
  "$wheel" "fieldlink-$FIELDLINK_VERSION.dist-info/LICENSE" "$(dirname "$0")/../../LICENSE" ||
  fail "the wheel does not carry LICENSE"
echo "$name.zip: as expected ($named paths named by README.txt)"
