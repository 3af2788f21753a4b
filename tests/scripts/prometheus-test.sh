#!/usr/bin/env bash
# The monitoring files of docs/ against a real Prometheus:
#   1. the alert rules pass "promtool check rules" and their tests "promtool test rules";
#   2. docs/operating.md shows docs/prometheus/prometheus.yml as it is;
#   3. the server runs in a scratch program folder on free loopback ports with its metrics port
#      on and serves every metric the alert rules name, and a Prometheus on loopback scrapes it
#      with that very configuration (its target and a 1 s interval substituted) and loads the
#      alert rules;
#   4. orbitrace-sim uploads from a few devices and orbitrace-client downloads from one; the
#      acknowledgements Prometheus stores must come to what the simulator was acknowledged, and
#      every rule must evaluate without error;
#   5. every panel expression of docs/grafana/orbitrace.json must parse and return series.
# Everything it starts is stopped on every way out; each wait is bounded, and the server and
# Prometheus end by themselves after 150 s (`lifetime`) even if this script is killed outright.
# Usage: prometheus-test.sh ROOT SERVER SIM CLIENT (the source tree and the built executables).
# Exit status 77 (ctest's SKIP_RETURN_CODE) when prometheus, promtool, jq or curl is missing.
set -euo pipefail
root=$1 server=$2 sim=$3 client=$4
rules="$root/docs/prometheus/orbitrace-alerts.yml"
rule_tests="$root/docs/prometheus/orbitrace-alerts.test.yml"
config="$root/docs/prometheus/prometheus.yml"
dashboard="$root/docs/grafana/orbitrace.json"

for tool in prometheus promtool jq curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh --tests installs it)"
    exit 77
  fi
done

lifetime=150
work=$(mktemp -d /tmp/orbitrace-prometheus.XXXXXX)
source "$root/scripts/lib/processes.sh"  # also wait_for
cleanup() {
  stop_pids
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "FAILED: $*" >&2
  for log in "$work/server.out" "$work/prometheus.out"; do
    [[ -s $log ]] && { echo "--- $log (last lines)" >&2; tail -20 "$log" >&2; }
  done
  exit 1
}

echo "== promtool check rules, test rules"
promtool check rules "$rules" || fail "promtool check rules"
promtool test rules "$rule_tests" || fail "promtool test rules"

echo "== docs/operating.md shows docs/prometheus/prometheus.yml"
# The page shows the file as an indented code block, line for line.
shown=$(sed 's/^./    &/' "$config")
lines=$(wc -l <"$config")
in_doc=$(awk -v first="$(head -1 <<<"$shown")" -v n="$lines" \
  '$0 == first { go = 1 } go && n-- > 0' "$root/docs/operating.md")
[[ $in_doc == "$shown" ]] || fail "docs/operating.md does not show $config as it is"

source "$root/scripts/lib/ports.sh"
disp_port='' wifi_port='' metrics_port='' prometheus_port=''
take_port disp_port
take_port wifi_port
take_port metrics_port
take_port prometheus_port

echo "== server: dispatcher $disp_port, WiFi $wifi_port, metrics $metrics_port"
program="$work/server"
first=4300000 devices=5 blocks=8 password=promtest
mkdir -p "$program/DBF" "$program/Data"
timeout 30 "$sim" devices --first-serial "$first" --count "$devices" --password "$password" \
  --write-atg "$program/DBF/promtest.atg" >/dev/null || fail "orbitrace-sim --write-atg"
printf '[COMMON]\r\nDispatcherPort=%s\r\nWiFiPort=%s\r\nDataFolder=%s\r\nMetricsPort=%s\r\nMetricsAddress=127.0.0.1\r\n[LOG]\r\nLogLevel=3\r\n' \
  "$disp_port" "$wifi_port" "$program/Data" "$metrics_port" >"$program/OrbitraceServer.ini"
ORBITRACE_IPC_PREFIX="promtest$$-" timeout "$lifetime" "$server" run --program-dir "$program" \
  >"$work/server.out" 2>&1 &
pids+=($!)
# The device list is built on the first tick of the ten-second rescan timer.
wait_for "grep -qs $first '$program/Devices.txt'" 30 || fail "the server built no device list"
wait_for "curl -fsS --max-time 2 http://127.0.0.1:$metrics_port/metrics" 10 ||
  fail "the server does not serve /metrics on port $metrics_port"

echo "== every metric the alert rules use is served"
# A rule on a name the server does not serve evaluates without error to nothing and never fires;
# the rules' own tests cannot see that, as they make up their series.
served=$(curl -fsS --max-time 2 "http://127.0.0.1:$metrics_port/metrics" |
  sed -n 's/^# TYPE \([^ ]*\) .*/\1/p') || fail "could not read /metrics"
for name in $(grep -v '^ *#' "$rules" | grep -oE '\b(orbitrace|process)_[a-z_]+' | sort -u); do
  grep -qxF "$name" <<<"$served" || fail "$rules uses $name, which the server does not serve"
done

echo "== prometheus on 127.0.0.1:$prometheus_port, scraping every second"
mkdir -p "$work/prometheus"
sed -e "s/'127\.0\.0\.1:9100'/'127.0.0.1:$metrics_port'/" \
  -e 's/^\(  scrape_interval:\) 15s$/\1 1s/' -e 's/^\(  evaluation_interval:\) 15s$/\1 1s/' \
  "$config" >"$work/prometheus/prometheus.yml"
for want in "'127.0.0.1:$metrics_port'" "scrape_interval: 1s" "evaluation_interval: 1s"; do
  grep -qF "$want" "$work/prometheus/prometheus.yml" ||
    fail "$config changed: could not substitute $want"
done
cp "$rules" "$work/prometheus/"
promtool check config "$work/prometheus/prometheus.yml" >/dev/null || fail "promtool check config"
timeout "$lifetime" prometheus --config.file="$work/prometheus/prometheus.yml" \
  --storage.tsdb.path="$work/prometheus/data" --web.listen-address="127.0.0.1:$prometheus_port" \
  >"$work/prometheus.out" 2>&1 &
pids+=($!)
wait_for "curl -fsS --max-time 2 http://127.0.0.1:$prometheus_port/-/ready" 30 ||
  fail "prometheus did not become ready"

# The answer of /api/v1/query to the expression $1 (the whole JSON; errors included).
query() {
  curl -sS --max-time 5 -G "http://127.0.0.1:$prometheus_port/api/v1/query" \
    --data-urlencode "query=$1"
}
# The value of the first series of the expression $1, or "none".
value() { query "$1" | jq -r '.data.result[0].value[1] // "none"' 2>/dev/null || echo none; }
# The rules Prometheus has loaded, with their health and last error.
loaded_rules() {
  curl -sS --max-time 5 "http://127.0.0.1:$prometheus_port/api/v1/rules" |
    jq -c '[.data.groups[].rules[] | {name, health, lastError}]' 2>/dev/null || echo '[]'
}

echo "== traffic: $devices devices upload $blocks blocks each, then a dispatcher download"
report=$(timeout 120 "$sim" devices --server "127.0.0.1:$wifi_port" --first-serial "$first" \
  --count "$devices" --password "$password" --messages "$blocks" --reply-timeout 10000 \
  --json --no-progress) || fail "orbitrace-sim: $report"
acks=$(jq -r .acks <<<"$report")
echo "simulator: $acks blocks acknowledged"
[[ $acks -eq $((devices * blocks)) ]] || fail "orbitrace-sim: $report"
timeout 60 "$client" download --server "127.0.0.1:$disp_port" "$first:$password" --kind sbin \
  --to "$work/dl" --no-progress >/dev/null || fail "orbitrace-client download"

# The server counts each accepted identification as an acknowledgement too. The simulator
# passed (no error, no reject), so each device connected and identified exactly once.
expected=$((acks + devices))
echo "== waiting for Prometheus to store $expected acknowledgements and the dispatcher request"
ack_query='orbitrace_wifi_acknowledgements_total{job="orbitrace"}'
request_query='sum(orbitrace_dispatcher_requests_total{job="orbitrace"})'
seen='' requests=''
deadline=$((SECONDS + 60))
while :; do
  seen=$(value "$ack_query")
  requests=$(value "$request_query")
  [[ $seen == "$expected" && $requests != none && $requests != 0 ]] && break
  ((SECONDS < deadline)) ||
    fail "after 60 s Prometheus has $ack_query = $seen (want $expected)," \
      "dispatcher requests = $requests (want at least 1)"
  sleep 0.5
done
echo "stored: $seen acknowledgements, $requests dispatcher requests"
[[ $(value 'up{job="orbitrace"}') == 1 ]] || fail "up{job=\"orbitrace\"} is not 1"

# Every rule of the file is loaded and has been evaluated without error.
rule_count=$(grep -c '^ *- alert:' "$rules")
healthy() { [[ $(loaded_rules | jq 'map(select(.health == "ok")) | length') == "$rule_count" ]]; }
wait_for healthy 10 || fail "not all $rule_count rules evaluate: $(loaded_rules)"

echo "== dashboard: importable, every panel expression parses and returns series"
# A rate needs two samples in its window: the first scrape may already have shown the traffic.
scrapes() { [[ $(value 'count_over_time(up{job="orbitrace"}[1m])') -ge 3 ]]; }
wait_for scrapes 20 || fail "Prometheus did not scrape the server three times in 20 s"
jq -e '.schemaVersion > 0 and (.__inputs | map(.name) == ["DS_PROMETHEUS"])
  and (.templating.list | length) == 0
  and ([.. | objects | select(has("datasource")) | .datasource.uid]
       | all(. == "${DS_PROMETHEUS}"))' "$dashboard" >/dev/null ||
  fail "$dashboard: no schemaVersion, another input than DS_PROMETHEUS, template variables," \
    "or a panel without the DS_PROMETHEUS datasource"
mapfile -t expressions < <(jq -r '.. | objects | select(has("targets")) | .targets[].expr' \
  "$dashboard")
((${#expressions[@]} > 0)) || fail "$dashboard has no panel expressions"
bad=0
for expr in "${expressions[@]}"; do
  answer=$(query "$expr")
  if [[ $(jq -r .status <<<"$answer") != success ]]; then
    echo "does not evaluate: $expr: $(jq -r .error <<<"$answer")" >&2
    bad=$((bad + 1))
  elif [[ $(jq '.data.result | length' <<<"$answer") == 0 ]]; then
    echo "no series: $expr" >&2
    bad=$((bad + 1))
  fi
done
((bad == 0)) || fail "$bad of ${#expressions[@]} panel expressions failed"
echo "all ${#expressions[@]} panel expressions return series"

echo "== stop"
kill -TERM "${pids[0]}"
rc=0
timeout 15 tail --pid="${pids[0]}" -f /dev/null || fail "the server did not end after SIGTERM"
wait "${pids[0]}" || rc=$?
pids=("${pids[@]:1}")
[[ $rc -eq 0 ]] || fail "the server's exit status after SIGTERM: $rc"
echo "prometheus test: passed"
