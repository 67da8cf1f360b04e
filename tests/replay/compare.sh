#!/usr/bin/env bash
# Replays every input of the corpus folders through the native library and
# through fieldlink.dll under Wine, each build against its own device
# script player (replay_peer, started and stopped here by its process id),
# both at once, and fails on any difference between their answers. The
# player paces every answer to each host and each host tells it when a
# call is over (replay_peer.cpp), so that both builds meet the same device
# whatever their sockets' timing.
#
#   compare.sh tcp|rtu NATIVE_BIN_DIR WINE_RUN WINDOWS_REPLAY_HOST CORPUS...
#
# The inputs are shared out among $REPLAY_SHARDS hosts of each build at once
# (16 by default: a host spends most of its time in time-outs). For RTU,
# Wine's prefix ($WINEPREFIX) maps COM31, COM32, ... to the Windows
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

shards=${REPLAY_SHARDS:-16}

# Starts a player for every input; its sync port, then its endpoints, one
# "ENDPOINT=INPUT" line each, go to the file $1.
start_peer() {
  local out=$1
  mkfifo "$work/in-$out"
  REPLAY_LINES="$work/lines-$out" \
    "$native_bin/replay_peer" "$transport" "${inputs[@]}" <"$work/in-$out" >"$work/$out" &
  pids+=($!)
  exec {hold}>"$work/in-$out"  # the player serves until this closes
  for _ in $(seq 100); do
    (($(wc -l <"$work/$out") == ${#inputs[@]} + 1)) && return
    sleep 0.1
  done
  echo "replay_peer did not start"
  exit 1
}
start_peer native
start_peer windows

native_sync=$(head -1 "$work/native" | cut -d' ' -f2)
windows_sync=$(head -1 "$work/windows" | cut -d' ' -f2)
mapfile -t native_args < <(tail -n +2 "$work/native")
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
done < <(tail -n +2 "$work/windows")

# Shard k of each build takes inputs k*per ... (k+1)*per-1.
per=$(((${#inputs[@]} + shards - 1) / shards))
hosts=()
for ((k = 0; k * per < ${#inputs[@]}; k++)); do
  first=$((k * per))
  "$native_bin/replay_host" "$transport" --sync "$native_sync" "$first" \
    "${native_args[@]:first:per}" >"$work/native.$k.out" &
  pids+=($!)
  hosts+=($!)
  "$wine_run" "$windows_host" "$transport" --sync "$windows_sync" "$first" \
    "${windows_args[@]:first:per}" | tr -d '\r' >"$work/windows.$k.out" &
  pids+=($!)
  hosts+=($!)
done
for p in "${hosts[@]}"; do wait "$p"; done
for ((j = 0; j < k; j++)); do
  cat "$work/native.$j.out" >>"$work/native.out"
  cat "$work/windows.$j.out" >>"$work/windows.out"
done

calls=$(grep -c '^  ' "$work/native.out" || true)
if ! diff -u "$work/native.out" "$work/windows.out"; then
  echo "the Windows build answered differently (above: - native, + Windows)"
  block() { awk -v n="$1" '/^input /{on=($2==n)} on' "$2"; }
  mkdir "$work/again"
  for name in $(awk '/^input /{print $2}' "$work/native.out"); do
    if [[ $(block "$name" "$work/native.out") != "$(block "$name" "$work/windows.out")" ]]; then
      echo "  differs: $name"
      for f in "${inputs[@]}"; do [[ $(basename "$f") == "$name" ]] && cp "$f" "$work/again/"; done
    fi
  done
  # On a machine short of processors, sixteen hosts of each build at once
  # can stretch one host's gaps past the pacing (seen on two busy cores, and
  # on a machine at a load of 25 even for one host); a difference that is
  # the builds' own comes back every time the input is replayed alone, one
  # host of each build, and only then fails: each differing input is
  # replayed alone up to three times.
  [[ -z ${REPLAY_AGAIN:-} ]] || exit 1
  echo "replaying each differing input again, alone:"
  for f in "$work/again"/*; do
    mkdir "$work/one"
    cp "$f" "$work/one/"
    same=
    for _ in 1 2 3; do
      if REPLAY_AGAIN=1 REPLAY_SHARDS=1 "$0" "$transport" "$native_bin" "$wine_run" \
        "$windows_host" "$work/one"; then
        same=1
        break
      fi
    done
    [[ -n $same ]] || exit 1
    rm -r "$work/one"
  done
  echo "${#inputs[@]} inputs: the same answers from both builds (those above once replayed alone)"
  exit 0
fi
echo "${#inputs[@]} inputs, $calls calls: the same answers from both builds"
