#!/usr/bin/env bash
# Builds the consumer program as a Windows host from the bundle only (its
# header and the import library IMPORT_LIB, lib/fieldlink.lib or
# lib/libfieldlink.dll.a) and runs it under Wine beside the bundle's DLL.
source "$(dirname "$0")/lib.sh"
bundle=$1 import_lib=$2 wine_run=$3
fresh_dir "$WORK"
"$CC" -o "$WORK/host.exe" -I"$bundle/include" "$here/consumer/consumer.c" "$bundle/lib/$import_lib" ||
  fail "linking a host against $import_lib failed"
cp "$bundle/bin/fieldlink.dll" "$WORK/"
run_consumer "$wine_run" "$WORK/host.exe"
