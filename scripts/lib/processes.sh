# Ending the background processes a script started (sourced, not run): the script adds each
# one's pid to the array `pids`, and its exit trap calls `stop_pids`, which sends SIGTERM to
# all, gives each up to 5 s to end and then kills it.
pids=()
stop_pids() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
