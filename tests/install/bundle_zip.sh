#!/usr/bin/env bash
# Makes the Windows release bundle of the win32 build BUILD_DIR with CPack,
# unpacks it into UNPACK_DIR and checks it: exactly the expected files, a
# text naming fieldlink's version and the libmodbus built in, and
# libmodbus's licence text.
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
expect_tree "$bundle" <<EOF
README.md
VERSION.txt
bin/fieldlink-sim.exe
bin/fieldlink.dll
bin/fieldlink.exe
docs/examples/calibration.csv
docs/hosting.md
docs/simulator.md
include/fieldlink.h
include/fieldlink_version.h
lib/fieldlink.def
lib/fieldlink.lib
lib/libfieldlink.dll.a
libmodbus-COPYING.LESSER.txt
mingw-w64-runtime-copyright.txt
EOF
grep -q "^fieldlink $FIELDLINK_VERSION for 32-bit Windows" "$bundle/VERSION.txt" ||
  fail "VERSION.txt does not name fieldlink $FIELDLINK_VERSION"
grep -q "libmodbus $LIBMODBUS_VERSION " "$bundle/VERSION.txt" ||
  fail "VERSION.txt does not name libmodbus $LIBMODBUS_VERSION"
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$bundle/libmodbus-COPYING.LESSER.txt" ||
  fail "libmodbus-COPYING.LESSER.txt is not the LGPL"
grep -q "winpthreads" "$bundle/mingw-w64-runtime-copyright.txt" ||
  fail "mingw-w64-runtime-copyright.txt does not hold the winpthreads notice"
echo "$name.zip: as expected"
