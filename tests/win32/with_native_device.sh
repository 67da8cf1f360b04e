#!/usr/bin/env bash
# Starts the native test device on a free loopback port with the registers
# the Windows host checks expect, runs COMMAND... with the port as its last
# argument, and stops the device again.
#
# With --com NAME, a second device serves Modbus RTU on a pseudo-terminal,
# which the Wine prefix ($WINEPREFIX) maps to the serial port NAME (com7),
# and NAME follows the port on the command line.
set -euo pipefail
com=
if [[ $1 == --com ]]; then
  com=$2
  shift 2
fi
device=$1
shift
regs=(--reg 0=1 --reg 1=1234 --reg 2=250)

source "$(dirname "$0")/../started_processes.sh"

# Starts a device; its first line of output ("port N" or "pty PATH") is
# read into the variable named by $1.
start_device() {
  local var=$1 fifo="$work/$1"
  shift
  mkfifo "$fifo"
  "$device" --no-stdin "$@" >"$fifo" &
  pids+=($!)
  local word value fd
  exec {fd}<"$fifo"
  read -r -t 10 -u "$fd" word value || true
  [[ -n ${value:-} ]] || { echo "test device did not start: $*"; exit 1; }
  printf -v "$var" '%s' "$value"
  # Keep draining its output so that it never blocks on a full pipe.
  cat <&"$fd" >/dev/null &
  pids+=($!)
  exec {fd}<&-
}

start_device port "${regs[@]}"
args=("$port")
if [[ -n $com ]]; then
  start_device pty --rtu "${regs[@]}"
  : "${WINEPREFIX:?WINEPREFIX names the Wine prefix whose serial port is mapped}"
  mkdir -p "$WINEPREFIX/dosdevices"
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/${com,,}"
  args+=("${com^^}")
fi

"$@" "${args[@]}"
