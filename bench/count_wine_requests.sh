#!/usr/bin/env bash
# System calls per ReadVcc through fieldlink.dll under Wine, beside
# libmodbus's client built for Windows doing the identical request, against
# the native libmodbus server on loopback; then both clients' times side by
# side in one run. Each count is the difference between a run of N requests
# and a run of none, divided by N: what starting Wine costs falls out, and
# what is left is the client's process (the Wine server, started by the
# first run and shared by the later ones, is no child of the runs counted).
#
#   bench/count_wine_requests.sh [WIN32_BUILD] [NATIVE_BUILD] [N] [BLOCKS]
#       (defaults: build/win32, build/native, 1000, 21)
set -euo pipefail
win=${1:-build/win32}
native=${2:-build/native}
n=${3:-1000}
blocks=${4:-21}
run=$(cd "$(dirname "$0")/.." && pwd)/cmake/wine-run
exe=$win/bin/wine_requests.exe
tmp=$(mktemp -d)
peer=
cleanup() {
  if [[ -n $peer ]]; then
    kill "$peer" 2>/dev/null || true
    wait "$peer" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$native/bin/modbus_server" >"$tmp/peer" &
peer=$!
for _ in $(seq 100); do [[ -s $tmp/peer ]] && break; sleep 0.05; done
port=$(cut -d' ' -f2 "$tmp/peer")

export WINEPREFIX=${WINEPREFIX:-$(cd "$win" && pwd)/wineprefix}
"$run" "$exe" "$port" 0 fieldlink  # makes the prefix on first use, starts the server

syscalls() {  # client count -> system calls of the Wine process
  strace -f -c -o "$tmp/strace" "$run" "$exe" "$port" "$2" "$1"
  # One table for each system call convention met (64-bit, 32-bit).
  awk '$NF == "total" {n += $4} END {print n}' "$tmp/strace"
}

echo
echo "ReadVcc under Wine, $n requests (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "| client | system calls per request |"
echo "|---|---:|"
for client in fieldlink libmodbus; do
  zero=$(syscalls $client 0)
  many=$(syscalls $client "$n")
  echo "| $client | $(awk -v a="$many" -v b="$zero" -v n="$n" 'BEGIN {printf "%.1f", (a - b) / n}') |"
done
echo
echo "Times, $blocks blocks of 200 requests alternating (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "| operation | fieldlink (us) | libmodbus (us) | fieldlink/libmodbus |"
echo "|---|---:|---:|---:|"
"$run" "$exe" "$port" "$blocks" 200
