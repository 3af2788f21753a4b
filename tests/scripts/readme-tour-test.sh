#!/usr/bin/env bash
# Runs the README's ten-minute tour as a newcomer pastes it: every indented command between its
# heading and the next one, in order, in a scratch copy of the checkout's layout. Only what ties
# the text to one machine is changed: build/release/ becomes this build's folder, the ports the
# tour names become free ones, and `scripts/run-server.sh` (which builds and then runs the
# server in the foreground) becomes a start of this build's server in the background. A command
# that fails fails the test, with the output of the tour so far.
# Usage: readme-tour-test.sh ROOT BIN_DIR
set -euo pipefail
root=$1
bin=$(cd "$2" && pwd)
work=$(mktemp -d)
# The running server's pid, in a file: the tour's own shell starts the second one.
cleanup() {
  if [[ -f $work/server.pid ]]; then
    local pid
    pid=$(cat "$work/server.pid")
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/tour.out ]] && { echo "--- the tour printed:"; tail -n 60 "$work/tour.out"; } >&2
  [[ -f $work/server.err ]] && { echo "--- the server printed:"; tail -n 20 "$work/server.err"; } >&2
  exit 1
}

source "$root/scripts/lib/ports.sh"
disp='' wifi='' metrics=''
take_port disp || fail "no free port"
take_port wifi || fail "no free port"
take_port metrics || fail "no free port"

tour=$(awk '/^## A ten-minute tour/ { on = 1; next } /^## / { on = 0 } on && /^    / { print substr($0, 5) }' \
  "$root/README.md")
[[ -n $tour ]] || fail "no tour in README.md"
grep -q 'scripts/run-server.sh' <<<"$tour" || fail "the tour no longer restarts the server"

# The server as `scripts/run-server.sh` runs it: in the foreground on run/, here in the background
# with the journal echo it shows in a terminal. The ports are those of the first start, which
# the tour's own edit of the configuration keeps.
start_server() {
  if [[ -f $work/server.pid ]]; then
    local pid
    pid=$(cat "$work/server.pid")
    kill -INT "$pid"
    # Not always this shell's child: waited for by its pid.
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  mkdir -p run
  if [[ ! -f run/OrbitraceServer.ini ]]; then
    printf '[COMMON]\r\nDispatcherPort=%s\r\nWiFiPort=%s\r\n' "$disp" "$wifi" >run/OrbitraceServer.ini
  fi
  "$bin/orbitrace-server" run --program-dir "$PWD/run" >>"$work/server.err" 2>&1 &
  echo $! >"$work/server.pid"
  local deadline=$((SECONDS + 20))
  until "$bin/orbitrace-server" status >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "the server did not answer status"
    sleep 0.2
  done
}
# Every command of this run, `status` included, finds this run's server by its prefix.
export ORBITRACE_IPC_PREFIX="readme-tour-$$-"

script=$(sed -e "s#build/release/#$bin/#g" \
  -e "s#scripts/run-server.sh#start_server#g" \
  -e "s#127\.0\.0\.1:2224#127.0.0.1:$wifi#g" \
  -e "s#127\.0\.0\.1:2226#127.0.0.1:$disp#g" \
  -e "s#9100#$metrics#g" <<<"$tour")

mkdir -p "$work/checkout"
cd "$work/checkout"
start_server
echo "== the tour, as run:"
echo "$script"
# One shell runs the whole tour, as a terminal would; the server the tour restarts is this
# shell's, so its function is defined in it.
{
  echo 'set -euo pipefail'
  declare -f start_server fail
  declare -p work bin disp wifi
  echo "$script"
} >"$work/tour.sh"
timeout 300 bash "$work/tour.sh" >"$work/tour.out" 2>&1 </dev/null || fail "a tour command failed"

# What the tour promises to show.
out=$(cat "$work/tour.out")
grep -q 'orbitrace_wifi_acknowledgements_total' <<<"$out" || fail "no metrics from curl"
grep -q '^OrbitraceServer ' <<<"$out" || fail "status printed no version"
grep -Eq '^verify: [1-9][0-9]* records checked, 0 missing, 0 doubled$' <<<"$out" ||
  fail "the simulated devices' records were not all stored once"
ls run/dl/* >/dev/null 2>&1 || fail "nothing downloaded into run/dl/"
# Everything the tour writes stays in run/, which git ignores: the checkout is left clean.
left=$(ls -A | grep -vx run || true)
[[ -z $left ]] || fail "the tour left files outside run/: $left"
echo "README tour: every command ran"
