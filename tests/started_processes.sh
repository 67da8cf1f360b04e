# Sourced by the tests' shell drivers: a scratch folder, $work, and the
# list of the processes they start, $pids (append each one's id), all
# stopped by their ids and the folder removed when the driver exits,
# however it ends.
work=$(mktemp -d)
pids=()
stop_started_processes() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_started_processes EXIT
