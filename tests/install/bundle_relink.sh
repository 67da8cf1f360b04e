#!/usr/bin/env bash
# Relinks fieldlink.dll as the bundle's relink/RELINK.txt tells a user to
# (what the LGPL of the libmodbus inside asks for): libmodbus built from the
# source package in relink/, linked with fieldlink's object files into a
# new DLL, whose export and import tables must be the shipped DLL's.
source "$(dirname "$0")/lib.sh"
bundle=$1 check_exports=$2
relink=$bundle/relink
fresh_dir "$WORK"
cd "$WORK"
dpkg-source --no-check -x "$relink"/libmodbus_*.dsc libmodbus >dpkg-source.log 2>&1 ||
  { cat dpkg-source.log >&2; fail "the libmodbus source package does not unpack"; }
cd libmodbus/src
i686-w64-mingw32-gcc-posix -O2 -c -I. -I"$relink/include" \
  modbus.c modbus-data.c modbus-rtu.c modbus-tcp.c || fail "libmodbus does not build"
i686-w64-mingw32-ar qc libmodbus.a modbus.o modbus-data.o modbus-rtu.o modbus-tcp.o
i686-w64-mingw32-g++-posix -shared -s -o "$WORK/fieldlink.dll" \
  -Wl,--whole-archive "$relink/libfieldlink-objects.a" -Wl,--no-whole-archive \
  libmodbus.a "$bundle/lib/fieldlink.def" -Wl,--kill-at \
  -static -static-libgcc -static-libstdc++ -lws2_32 || fail "fieldlink.dll does not relink"
"$check_exports" "$WORK/fieldlink.dll" || fail "the relinked fieldlink.dll has other exports or imports"
grep -q 'i686-w64-mingw32-g++-posix -shared -s -o fieldlink.dll' <(tr -d '\r' <"$relink/RELINK.txt") ||
  fail "RELINK.txt does not give the link command this check ran"
# Stripped like the shipped DLL: no debugging sections, and about its size.
if i686-w64-mingw32-objdump -h "$WORK/fieldlink.dll" | grep -q '\.debug_'; then
  fail "the relinked fieldlink.dll carries debugging sections"
fi
shipped=$(stat -c %s "$bundle/bin/fieldlink.dll") relinked=$(stat -c %s "$WORK/fieldlink.dll")
((relinked * 10 <= shipped * 12 && relinked * 10 >= shipped * 8)) ||
  fail "the relinked fieldlink.dll has $relinked bytes, the shipped one $shipped"
echo "relinked: $WORK/fieldlink.dll ($relinked bytes; shipped: $shipped)"
