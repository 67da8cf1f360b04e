#!/usr/bin/env bash
# System calls and user-space instructions per request, fieldlink against
# libmodbus's own client doing the identical request. The peer (a libmodbus
# server for TCP, the test device on a pseudo-terminal for RTU) runs apart,
# so that only the client is counted; each figure is the difference between
# a run of N requests and a run of none, divided by N.
#
#   bench/count_requests.sh [BUILD_DIR] [N]      (defaults: build/native, 1000)
set -euo pipefail
bin=${1:-build/native}/bin
n=${2:-1000}
tmp=$(mktemp -d)
peer_pid=
stop_peer() {
  [[ -n $peer_pid ]] || return 0
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
}
trap 'stop_peer; rm -rf "$tmp"' EXIT

# Starts the peer in this shell (not in a command substitution, whose
# background job this shell could not stop): sets peer_pid, and peer to its
# port or pty path.
start_peer() {
  local out=$tmp/peer.$1
  if [[ $1 == tcp ]]; then
    "$bin/modbus_server" >"$out" &
  else
    "$bin/fieldlink-testdevice" --rtu --no-stdin >"$out" &
  fi
  peer_pid=$!
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.05; done
  peer=$(cut -d' ' -f2 "$out")
}

syscalls() {  # link client op count -> total system calls of the client
  strace -f -c -o "$tmp/strace" "$bin/request_bench" --link "$1" --only "$2" --op "$3" \
    --count "$4" --peer "$5" >/dev/null
  awk '$NF == "total" {print $(NF-2)}' "$tmp/strace"
}

instructions() {  # link client op count -> instructions inside the request loop
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" --collect-atstart=no \
    --toggle-collect="*${2}_requests*" "$bin/request_bench" --link "$1" --only "$2" --op "$3" \
    --count "$4" --peer "$5" >/dev/null 2>&1
  awk '/^(summary|totals):/ {print $2; exit}' "$tmp/cg"
}

for link in tcp rtu; do
  start_peer $link
  echo
  echo "Modbus ${link^^}, $n requests"
  echo
  echo "| operation | fieldlink syscalls | libmodbus syscalls | fieldlink instructions | libmodbus instructions |"
  echo "|---|---:|---:|---:|---:|"
  for op in vcc datas state params upload command response; do
    row="| $op"
    for what in syscalls instructions; do
      for client in fieldlink libmodbus; do
        zero=$($what $link $client $op 0 "$peer")
        many=$($what $link $client $op "$n" "$peer")
        row+=" | $(awk -v a="$many" -v b="$zero" -v n="$n" 'BEGIN {printf "%.1f", (a - b) / n}')"
      done
    done
    echo "$row |"
  done
  stop_peer
done
