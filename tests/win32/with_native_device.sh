#!/usr/bin/env bash
# Starts the native test device on a free loopback port with the registers
# the Windows host checks expect, runs COMMAND... with the port as its last
# argument, and stops the device again.
set -euo pipefail
device=$1
shift
coproc DEV { exec "$device" --reg 0=1 --reg 1=1234 --reg 2=250; }
trap 'kill "$DEV_PID" 2>/dev/null || true; wait "$DEV_PID" 2>/dev/null || true' EXIT
read -r -t 10 word port <&"${DEV[0]}"
[[ $word == port && -n $port ]] || { echo "test device did not start"; exit 1; }
"$@" "$port"
