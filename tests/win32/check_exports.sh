#!/usr/bin/env bash
# Checks fieldlink.dll's export and import tables: exactly the sixteen
# undecorated names at their ordinals (no Name@N duplicates), and imports from
# Windows system DLLs only.
set -euo pipefail
dll=$1
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll")

expected="1 CalcValue
2 ConnectDevice
3 CreatePlcDevice
4 CreateWrDevice
5 DestroyDevice
6 Disconnect
7 Linearize
8 ReadDatas
9 ReadState
10 ReadVcc
11 ReadWeight
12 ResponseState
13 SendCommands
14 UploadData
15 WriteParams
16 GetLastDeviceError"

# Under the "[Ordinal/Name Pointer] Table" heading, lines "[   0] CalcValue"
# give each name with its ordinal less the ordinal base.
base=$(sed -nE 's/.*Ordinal Base ([0-9]+).*/\1/p' <<<"$dump" | head -1)
actual=$(awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^\s*$/ {t=0} t' <<<"$dump" |
  sed -E 's/^\s*\[ *([0-9]+)\] +(.*)$/\1 \2/' |
  awk -v base="$base" '{print $1 + base, $2}' | sort -n)
if [[ "$actual" != "$expected" ]]; then
  echo "export table differs from the expected one:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

allowed='^(kernel32|msvcrt|ws2_32|wsock32|advapi32|user32|ntdll|api-ms-win-.*)\.dll$'
bad=0
while read -r name; do
  lower=${name,,}
  if [[ ! $lower =~ $allowed ]]; then
    echo "imports from a non-system DLL: $name"
    bad=1
  fi
done < <(grep -E '^\s*DLL Name:' <<<"$dump" | awk '{print $3}')
((bad == 0)) || exit 1
echo "exports: 16 undecorated names at ordinals 1-16; imports: $(grep -E '^\s*DLL Name:' <<<"$dump" | awk '{print $3}' | tr '\n' ' ')"
