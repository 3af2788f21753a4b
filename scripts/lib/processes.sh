# The background processes of a test script (sourced, not run).
#
# Ending them: the script adds each one's pid to the array `pids`, and its exit trap calls
# `stop_pids`, which sends SIGTERM to all, gives each up to 5 s to end and then kills it.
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

# Waits up to $2 seconds until `$1` (a command) succeeds; false after that.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
