#!/usr/bin/env bash
# Replays every input of the corpus folders through the native library and
# through fieldlink.dll under Wine, each build against its own device
# script player (replay_peer, started and stopped here by its process id),
# both at once, and fails on any difference between their answers.
#
#   compare.sh tcp|rtu NATIVE_BIN_DIR WINE_RUN WINDOWS_REPLAY_HOST CORPUS...
#
# For RTU, Wine's prefix ($WINEPREFIX) maps COM31, COM32, ... to the Windows
# player's pseudo-terminals.
set -euo pipefail
transport=$1 native_bin=$2 wine_run=$3 windows_host=$4
shift 4
inputs=()
for dir in "$@"; do
  while IFS= read -r f; do inputs+=("$f"); done < <(find "$dir" -type f ! -name '*.md' | sort)
done
((${#inputs[@]} > 0)) || { echo "no inputs in $*"; exit 1; }

source "$(dirname "$0")/../started_processes.sh"

# Starts a player for every input; its endpoints, one "ENDPOINT=INPUT" line
# each, go to the file $1.
start_peer() {
  local out=$1
  mkfifo "$work/in-$out"
  "$native_bin/replay_peer" "$transport" "${inputs[@]}" <"$work/in-$out" >"$work/$out" &
  pids+=($!)
  exec {hold}>"$work/in-$out"  # the player serves until this closes
  for _ in $(seq 100); do
    (($(wc -l <"$work/$out") == ${#inputs[@]})) && return
    sleep 0.1
  done
  echo "replay_peer did not start"
  exit 1
}
start_peer native
start_peer windows

mapfile -t native_args <"$work/native"
windows_args=()
n=31
while IFS='=' read -r endpoint input; do
  if [[ $transport == rtu ]]; then
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$endpoint" "$WINEPREFIX/dosdevices/com$n"
    endpoint=COM$n
    n=$((n + 1))
  fi
  windows_args+=("$endpoint=Z:$input")
done <"$work/windows"

"$native_bin/replay_host" "$transport" "${native_args[@]}" >"$work/native.out" &
native_pid=$!
pids+=($native_pid)
"$wine_run" "$windows_host" "$transport" "${windows_args[@]}" | tr -d '\r' >"$work/windows.out" &
windows_pid=$!
pids+=($windows_pid)
wait "$native_pid"
wait "$windows_pid"

calls=$(grep -c '^  ' "$work/native.out" || true)
if ! diff -u "$work/native.out" "$work/windows.out"; then
  echo "the Windows build answered differently (above: - native, + Windows)"
  block() { awk -v n="$1" '/^input /{on=($2==n)} on' "$2"; }
  for name in $(awk '/^input /{print $2}' "$work/native.out"); do
    [[ $(block "$name" "$work/native.out") == "$(block "$name" "$work/windows.out")" ]] ||
      echo "  differs: $name"
  done
  exit 1
fi
echo "${#inputs[@]} inputs, $calls calls: the same answers from both builds"
