# The service under Wine's service control manager, for the Windows test scripts (sourced, not
# run; $wine is the Wine loader and $service the service's name).
# Runs a Windows program with a time limit; its output (both streams, without CRs) and status.
w() { timeout 60 "$wine" "$@" 2>&1 | tr -d '\r'; }
# The service's state as `sc query` names it (RUNNING, STOPPED...).
state() { w sc query "$service" | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
wait_state() {  # wait_state STATE SECONDS
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    [[ $(state) == "$1" ]] && return 0
    sleep 0.2
  done
  echo "     state is \"$(state)\", not $1"
  return 1
}
