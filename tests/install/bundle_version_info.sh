#!/usr/bin/env bash
# Reads the version resources of the bundle's DLL and programs back as
# Windows does (version_info.exe under Wine, calling GetFileVersionInfo):
# the fixed file and product versions, the version strings, the product
# name, each file's own name and the copyright line of LICENSE.
source "$(dirname "$0")/lib.sh"
bundle=$1 reader=$2 wine_run=$3
numbers=$FIELDLINK_VERSION.0
for file in fieldlink.dll fieldlink.exe fieldlink-sim.exe; do
  info=$(cd "$bundle/bin" && output_of "$wine_run" "$reader" "$file") ||
    fail "no version resource in $file"
  echo "$file:"
  echo "$info"
  expected="FILEVERSION $numbers
PRODUCTVERSION $numbers
FileVersion $FIELDLINK_VERSION
ProductVersion $FIELDLINK_VERSION
ProductName fieldlink
OriginalFilename $file
LegalCopyright $(grep '^Copyright ' "$(dirname "$0")/../../LICENSE") (MIT licence)"
  [[ $(grep -v '^FileDescription ' <<<"$info") == "$expected" ]] || fail "the version resource of $file is wrong"
  grep -q '^FileDescription fieldlink .' <<<"$info" || fail "$file has no description"
done
