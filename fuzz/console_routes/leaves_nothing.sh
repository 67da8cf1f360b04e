#!/bin/bash
# fuzz_console_routes leaves nothing in the temporary folder, however its
# process ends: killed (SIGKILL; SIGTERM, on which libFuzzer leaves by
# _Exit past every destructor) once it has run inputs, or at its end.
# Usage: leaves_nothing.sh TARGET FOLDER (the target's folder of inputs)
set -euo pipefail
. "$(dirname "$0")/../../tests/started_processes.sh"
target=$1
home=$2
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR" "$work/corpus"
# What is in the temporary folder but the shared scratch folder itself.
left() { find "$TMPDIR" -mindepth 1 ! -path "$TMPDIR/fieldlink-fuzz"; }
wait_for() {  # up to 10 s for the condition named by $1
  for _ in $(seq 200); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  return 1
}
# libFuzzer says INITED once it has run the seed inputs.
ran_inputs() { grep -q INITED "$work/output"; }
nothing_left() { [ -z "$(left)" ]; }

for signal in KILL TERM; do
  "$target" -max_total_time=60 "-artifact_prefix=$work/" "$work/corpus" "$home/regressions" \
    >"$work/output" 2>&1 &
  pid=$!
  pids+=("$pid")
  if ! wait_for ran_inputs; then
    echo "the target ran no inputs within 10 s; in $TMPDIR:"
    left
    cat "$work/output"
    exit 1
  fi
  kill -"$signal" "$pid"
  { wait "$pid"; } 2>/dev/null || true
  if ! wait_for nothing_left; then
    echo "left after SIG$signal:"
    left
    exit 1
  fi
done

"$target" -runs=0 "-artifact_prefix=$work/" "$home/regressions" >"$work/output" 2>&1
if ! nothing_left; then
  echo "left after a run to its end:"
  left
  exit 1
fi
echo "nothing left"
