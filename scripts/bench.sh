#!/usr/bin/env bash
# The benchmarks, each built in Release (build/bench) and run over loopback only, each load
# bounded in time; everything a run starts is stopped when it ends. Run without arguments (or
# with --help) for the list of commands.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"

usage() {
  cat <<'USAGE'
Usage: scripts/bench.sh COMMAND [ARGUMENTS]
Builds what COMMAND needs in Release (build/bench), then measures over loopback only.
  server [--keep]                           the server executable from outside, against baseline servers
  curve                                     the server's uploads/s at 1 to 1,000 connections and its
                                            memory per idle connection at 1,000 to 19,000
  uploads                                   WiFi uploads of 100 devices, against a minimal server
  idle                                      5,000 idle identified WiFi connections: memory, then an upload each
  download [clients requests rounds]        dispatcher downloads of 10 MiB answers, against a minimal sender
  small [clients requests rounds [devices]] dispatcher last-position requests, against a minimal server
  dispatcher [clients requests rounds]      download, then small, with the same arguments
  registry [devices] [lookups]              device list rebuild, then IsDeviceServed lookups from 2 threads
  guessing [seconds]                        password guessing against one device on both ports, from one
                                            client address and from 200, while the device uploads
  all                                       every command above but curve and guessing, in turn, with
                                            their defaults
  -h, --help                                this text
Defaults: download 4 20 5, small 50 100 5 10, registry 100000 1000000. requests are per client
and round; --keep leaves the server run's scratch folder in /tmp for a look afterwards.
guessing runs each attack for seconds (default 60, or ORBITRACE_GUESS_SECONDS; 600 for the long
run), and the device alone for as long.
USAGE
}
bad_usage() { usage >&2; exit 2; }

# ---- the black-box run of the server executable (command "server") ----
server_exe="$build/orbitrace-server"
sim="$build/orbitrace-sim"
client="$build/orbitrace-client"
loader="$build/bench/load_client"
base="$build/bench"
keep=0
work=
source "$root/scripts/lib/processes.sh"
cleanup() {
  stop_pids
  [[ -n $work ]] || return 0
  if [[ $keep == 1 ]]; then echo "scratch folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source "$root/scripts/lib/ports.sh"

# Waits up to $2 seconds until something accepts on port $1.
wait_port() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: nothing accepts on port $1 after $2 s" >&2
  return 1
}

# Starts baseline server $1 in the background with a new port as its first argument and the
# rest of the arguments after it, and waits until it accepts. Sets baseline_port, baseline_pid.
start_baseline() {
  baseline_port=''
  take_port baseline_port
  "$1" "$baseline_port" "${@:2}" &
  baseline_pid=$!
  pids+=("$baseline_pid")
  wait_port "$baseline_port" 10
}

# The value of key $1 in the JSON object on stdin (the first one of that name).
json() { grep -o "\"$1\":[-0-9.eE+]*" | head -1 | cut -d: -f2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Runs "$1 PORT" for each port that follows, in turn, $rounds times over, and prints the median
# of each port's figures in the order of the ports: taking turns spreads the machine's own ups and
# downs over all of them.
rounds=3
alternate() {
  local fn=$1 port r i
  shift
  local -a figures=()
  for ((r = 0; r < rounds; r++)); do
    i=0
    for port in "$@"; do
      figures[i]+="$("$fn" "$port") "
      i=$((i + 1))
    done
  done
  local out=()
  for ((i = 0; i < $#; i++)); do
    # shellcheck disable=SC2086  # one figure per word
    out+=("$(median ${figures[i]})")
  done
  echo "${out[*]}"
}
# Four little-endian bytes of $1, as printf escapes.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
  $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }

password=benchpw1
first=100000  # devices 100000..100099 upload; the 10,000 idle connections follow them
upload_secs=5

# A program folder for the real server with the bench's device list; extra [COMMON] lines in $2,
# the data folder in $3 (default: Data in the program folder), the number of serials listed from
# $first in $4 (default 10,101: the 100 that upload, then the idle connections).
make_program_dir() {
  local dir=$1 data=${3:-$1/Data} listed=${4:-10101}
  mkdir -p "$dir/DBF" "$data"
  timeout 30 "$sim" devices --server 127.0.0.1:1 --first-serial "$first" \
    --count 100 --idle $((listed - 100)) --password "$password" \
    --write-atg "$dir/DBF/bench.atg" >/dev/null
  local disp_port='' wifi_port=''
  take_port disp_port
  take_port wifi_port
  {
    printf '[COMMON]\r\nDispatcherPort=%s\r\nWiFiPort=%s\r\nDataFolder=%s\r\n' \
      "$disp_port" "$wifi_port" "$data"
    [[ -n ${2:-} ]] && printf '%s\r\n' "$2"
    printf '[LOG]\r\nLogLevel=3\r\n'
  } >"$dir/OrbitraceServer.ini"
}
ini_port() { sed -n "s/^$2=\([0-9]*\).*/\1/p" "$1/OrbitraceServer.ini"; }

# The control socket's prefix of the server on program folder $1.
ipc_prefix() { echo "bench$$-$(basename "$1")-"; }
# Starts the server on program folder $1 and waits until it serves the device list (built on
# the first tick of its ten-second timer). Sets server_pid.
start_server() {
  local dir=$1
  ORBITRACE_IPC_PREFIX="$(ipc_prefix "$dir")" "$server_exe" run --program-dir "$dir" \
    >"$dir/server.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$(ini_port "$dir" WiFiPort)" 20
  local deadline=$((SECONDS + 30))
  until [[ -s $dir/Devices.txt ]]; do
    ((SECONDS < deadline)) || { echo "bench: the server built no device list" >&2; return 1; }
    sleep 0.2
  done
}
stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The ratio figures are measured with the minimal load client (bench/baseline/load_client.cpp):
# the full tools check every answer and keep latencies, and on a small machine their own CPU
# time slows the baseline as much as the server, which flatters the ratios. The tools keep the
# runs that need their checks (idle connections, downloads).
# Uploads to port $1 of $2 kept connections (default 100; devices $first on), command 4, 64
# records of 16 bytes (1 KiB) per block, one block at a time; prints acknowledgements per second.
uploads() {
  timeout $((upload_secs + 60)) "$loader" uploads "$1" "${2:-100}" "$upload_secs" "$first" \
    "$password" | sed -n 's/^acks_per_s //p'
}
# Last-position requests for the 10 devices of $elements, one connection per request, 50 clients
# of 200 requests each; prints requests per second.
lastpos() {
  timeout 120 "$loader" lastpos "$1" 50 200 "${elements[@]}" | sed -n 's/^requests_per_s //p'
}
# Type-2 downloads of the first device's 10 MiB data file, 40 in turn; prints bytes per second.
download() {
  rm -rf "$work/dl"
  mkdir -p "$work/dl"
  timeout 180 "$client" download --server "127.0.0.1:$1" "$first:$password" --kind bin \
    --to "$work/dl" --repeat 40 --json --no-progress | json bytes_per_s
}

fd_count() { local fds=("/proc/$1/fd/"*); echo "${#fds[@]}"; }
# Holds $3 identified idle connections to WiFi port $2 of server $1, serials from $4 (with $5
# uploading devices beside them), for $6 s once all are identified; each then uploads a block.
# Sets rss_before and rss_held (the server's resident KiB; rss_held is empty when the simulator
# did not identify them all within 150 s), held and acked (from the simulator's report), and
# fds_held and sim_fds (the descriptors both ends had open while they were held).
hold_idle() {
  local pid=$1 n=$3 ready="$work/idle-$3.ready" report="$work/idle-$3.json" sim_pid deadline
  rss_before=$(rss_kib "$pid")
  rss_held='' fds_held='' sim_fds=''
  timeout 300 "$sim" devices --server "127.0.0.1:$2" --first-serial "$4" --count "$5" \
    --password "$password" --idle "$n" --duration "$6" --ready-file "$ready" --json \
    --no-progress >"$report" &
  sim_pid=$!
  pids+=("$sim_pid")
  deadline=$((SECONDS + 150))
  until [[ -e $ready ]] || ! kill -0 "$sim_pid" 2>/dev/null || ((SECONDS >= deadline)); do
    sleep 0.2
  done
  if [[ -e $ready ]]; then
    sleep 2
    rss_held=$(rss_kib "$pid")
    fds_held=$(fd_count "$pid")
    sim_fds=$(fd_count "$(pgrep -P "$sim_pid" | head -1)")
  else
    kill -TERM "$sim_pid" 2>/dev/null || true
  fi
  wait "$sim_pid" || true
  held=$(json held <"$report")
  acked=$(json acked_after <"$report")
}
# The growth per connection of $1 connections from rss_before to rss_held, in KiB.
per_connection() {
  awk -v a="$rss_before" -v b="$rss_held" -v n="$1" 'BEGIN { printf "%.1f", (b - a) / n }'
}

# Builds the server, the operator tools and the baseline servers of bench/baseline/, makes a
# scratch program folder, starts the server on free loopback ports, drives it with orbitrace-sim
# and orbitrace-client, drives each baseline the same way in the same run, and prints one line
# per figure with the absolute figures and their ratio.
run_server() {
  work=$(mktemp -d /tmp/orbitrace-bench.XXXXXX)
  echo "Release build: $server_exe"
  echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

  # ---- the server under test ----
  prog="$work/server"
  make_program_dir "$prog"
  start_server "$prog"
  real_pid=$server_pid
  wifi=$(ini_port "$prog" WiFiPort)
  disp=$(ini_port "$prog" DispatcherPort)

  # 1. WiFi uploads.
  up_dir="$work/upload-baseline"
  mkdir -p "$up_dir"
  start_baseline "$base/upload_server" "$up_dir"
  up_port=$baseline_port up_pid=$baseline_pid
  read -r real_up min_up < <(alternate uploads "$wifi" "$up_port")
  stop "$up_pid"
  printf 'wifi uploads (100 conns, cmd 4, 1 KiB): server %.0f acks/s, minimal %.0f acks/s, ratio %s (target >= 0.9)\n' \
    "$real_up" "$min_up" "$(ratio "$real_up" "$min_up")"

  # 2. Last position: 10 devices per request (their password.txt came with the uploads), one
  # connection per request, 50 clients.
  elements=()
  for i in $(seq 0 9); do
    serial=$((first + i))
    printf %b "$(le32 10620432)$(le32 553000000)$(le32 $((373712345 | 2)))" \
      >"$prog/Data/$(printf %07u "$serial")/lastposition.bin"
    elements+=("$serial:$password")
  done
  sleep 3.5  # the files are older than the server's settle time, as a fleet's mostly are
  start_baseline "$base/lastpos_server" "$prog/Data"
  lp_port=$baseline_port lp_pid=$baseline_pid
  start_baseline "$base/echo_server"
  echo_port=$baseline_port echo_pid=$baseline_pid
  read -r real_lp min_lp echo_lp < <(alternate lastpos "$disp" "$lp_port" "$echo_port")
  stop "$lp_pid"
  stop "$echo_pid"
  printf 'last position (50 clients, 10 devices, 1 conn/request): server %.0f req/s, minimal threaded %.0f req/s, ratio %s (target >= 1.5)\n' \
    "$real_lp" "$min_lp" "$(ratio "$real_lp" "$min_lp")"
  printf 'last position (50 clients, 10 devices, 1 conn/request): server %.0f req/s, single-threaded no-file %.0f req/s, ratio %s (target >= 0.8)\n' \
    "$real_lp" "$echo_lp" "$(ratio "$real_lp" "$echo_lp")"

  # 3. Type-2 downloads of a 10 MiB answer: one data file of 10 MiB less the 34 bytes of header
  # and descriptor.
  data_file="$prog/Data/$(printf %07u "$first")/$(printf %07u "$first")-240101.bin"
  head -c $((10485760 - 34)) /dev/urandom >"$data_file"
  sleep 0.5
  start_baseline "$base/sender_server" "$data_file"
  snd_port=$baseline_port snd_pid=$baseline_pid
  read -r real_dl min_dl < <(alternate download "$disp" "$snd_port")
  stop "$snd_pid"
  printf 'type-2 downloads (10 MiB answers): server %.0f MB/s, minimal %.0f MB/s, ratio %s (target >= 0.9)\n' \
    "$(awk -v b="$real_dl" 'BEGIN { print b / 1e6 }')" "$(awk -v b="$min_dl" 'BEGIN { print b / 1e6 }')" \
    "$(ratio "$real_dl" "$min_dl")"

  # 4. 10,000 identified idle connections: resident memory per connection, then one upload each.
  idle=10000
  if (($(ulimit -n) < idle + 1000)); then
    echo "idle connections: skipped, the open-file limit ($(ulimit -n)) is below $((idle + 1000))"
  else
    # Held for 30 s: a connection that identified and sent nothing since is closed after a
    # minute of silence.
    hold_idle "$real_pid" "$wifi" "$idle" $((first + 100)) 1 30
    printf 'idle connections (%d identified): %s KiB resident per connection (%d KiB -> %d KiB, target <= 32), acknowledged afterwards %s/%s\n' \
      "$idle" "$(per_connection "$idle")" \
      "$rss_before" "$rss_held" "${acked:-?}" "${held:-?}"
  fi

  # 5. Uploads with the metrics endpoint on, against the same figure with it off (the server above).
  prog2="$work/server-metrics"
  metrics_port=''
  take_port metrics_port
  make_program_dir "$prog2" "MetricsPort=$metrics_port"
  start_server "$prog2"
  read -r metrics_up plain_up < <(alternate uploads "$(ini_port "$prog2" WiFiPort)" "$wifi")
  stop "$server_pid"
  printf 'wifi uploads with metrics: enabled %.0f acks/s, disabled %.0f acks/s, ratio %s\n' \
    "$metrics_up" "$plain_up" "$(ratio "$metrics_up" "$plain_up")"

  # 6. Uploads acknowledged only once on the disk (SyncWrites=1), against the server above. The
  # scratch folder is on the file system of /tmp: a RAM file system there makes the syncs free.
  prog3="$work/server-sync"
  make_program_dir "$prog3" "SyncWrites=1"
  start_server "$prog3"
  read -r sync_up plain_up < <(alternate uploads "$(ini_port "$prog3" WiFiPort)" "$wifi")
  stop "$server_pid"
  printf 'wifi uploads with SyncWrites=1 (%s): synced %.0f acks/s, unsynced %.0f acks/s, ratio %s\n' \
    "$(findmnt -no FSTYPE -T "$work" 2>/dev/null || echo '?')" "$sync_up" "$plain_up" \
    "$(ratio "$sync_up" "$plain_up")"

  # 7. Uploads through HAProxy (TCP mode, PROXY protocol version 2) in front of two servers on one
  # data folder, and in front of one server, against the server above directly.
  if command -v haproxy >/dev/null; then
    shared="$work/shared-data"
    backends=()
    for name in scale-a scale-b; do
      make_program_dir "$work/$name" $'ProxyProtocol=1\r\nProxyFrom=127.0.0.1' "$shared"
      start_server "$work/$name"
      backends+=("$(ini_port "$work/$name" WiFiPort)")
    done
    front_two='' front_one=''
    take_port front_two
    take_port front_one
    cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend two
  bind 127.0.0.1:$front_two
  default_backend two_servers
backend two_servers
  balance roundrobin
  server a 127.0.0.1:${backends[0]} send-proxy-v2
  server b 127.0.0.1:${backends[1]} send-proxy-v2
frontend one
  bind 127.0.0.1:$front_one
  default_backend one_server
backend one_server
  server a 127.0.0.1:${backends[0]} send-proxy-v2
CFG
    haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
    pids+=("$!")
    wait_port "$front_two" 10
    read -r two_up one_up direct_up < <(alternate uploads "$front_two" "$front_one" "$wifi")
    printf 'wifi uploads through haproxy: two servers %.0f acks/s (ratio %s), one server %.0f acks/s (ratio %s), against %.0f acks/s directly\n' \
      "$two_up" "$(ratio "$two_up" "$direct_up")" "$one_up" "$(ratio "$one_up" "$direct_up")" \
      "$direct_up"
  else
    echo "wifi uploads through haproxy: not measured, haproxy is not installed"
  fi
  stop "$real_pid"
}

# ---- the cost curve of the server executable (command "curve") ----
# What a connection costs, to size a machine by: against one server started as "server" starts
# it, uploads per second with each count of kept connections, then resident memory per
# identified idle connection at each count of idle connections. The device list covers the
# uploading devices ($first on) and, after them, the idle connections of the largest count.
curve_uploads=(1 10 100 1000)
curve_idle=(1000 10000 19000)
task_count() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
fd_limit() { awk '/^Max open files/ { print $4 }' "/proc/$1/limits"; }
# Waits up to 30 s until process $1 is back to $2 threads or fewer: the threads of connections
# that ended wait a while (10 s) as spares for the next connection, and the last of them to go
# gives the freed memory back to the system.
settle() {
  local deadline=$((SECONDS + 30))
  while (($(task_count "$1") > $2)) && ((SECONDS < deadline)); do sleep 0.5; done
  sleep 1
}

run_curve() {
  work=$(mktemp -d /tmp/orbitrace-bench.XXXXXX)
  echo "Release build: $server_exe"
  echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); loopback, the load" \
    "generator on the same machine"
  local uploaders=${curve_uploads[-1]} most=${curve_idle[-1]}
  local idle_first=$((first + uploaders))
  prog="$work/server"
  make_program_dir "$prog" "" "" $((uploaders + most))
  start_server "$prog"
  local pid=$server_pid wifi rest n rate
  wifi=$(ini_port "$prog" WiFiPort)
  rest=$(task_count "$pid")

  # 1. WiFi uploads, one run of $upload_secs s per count.
  for n in "${curve_uploads[@]}"; do
    rate=$(uploads "$wifi" "$n" || true)
    if [[ -n $rate ]]; then
      printf 'wifi uploads (%d conns, cmd 4, 1 KiB): %.0f acks/s\n' "$n" "$rate"
    else
      printf 'wifi uploads (%d conns, cmd 4, 1 KiB): failed, no figure\n' "$n"
    fi
  done

  # 2. Identified idle connections: the server's resident memory before and while it holds them.
  # Each end needs a descriptor per connection beside the ones it has open anyway (the simulator
  # raises its own limit to the hard one).
  local limit sim_limit open
  sim_limit=$(ulimit -Hn)
  for n in "${curve_idle[@]}"; do
    # A load leaves up to four threads per port waiting in accept, where one waited before.
    settle "$pid" $((rest + 6))
    limit=$(fd_limit "$pid")
    open=$(fd_count "$pid")
    if ((open + n + 64 > limit)); then
      echo "idle connections ($n identified): skipped, the server has $open descriptors open and" \
        "a limit of $limit"
      continue
    fi
    if ((n + 64 > sim_limit)); then
      echo "idle connections ($n identified): skipped, the simulator's descriptor limit is $sim_limit"
      continue
    fi
    hold_idle "$pid" "$wifi" "$n" "$idle_first" 0 5
    if [[ -n $rss_held ]]; then
      printf 'idle connections (%d identified): %s KiB resident per connection (%d KiB -> %d KiB), acknowledged afterwards %s/%s, descriptors: server %d of %d, simulator %d of %d\n' \
        "$n" "$(per_connection "$n")" \
        "$rss_before" "$rss_held" "${acked:-?}" "${held:-?}" "$fds_held" "$limit" "$sim_fds" \
        "$sim_limit"
    else
      echo "idle connections ($n identified): no figure, the simulator held ${held:-?} of $n"
    fi
  done
  stop "$pid"
}

# ---- password guessing against the server executable (command "guessing") ----
# One device with an eight-digit password, served by a server with the default penalties behind
# PROXY headers (as from a load balancer), uploads from its own client address while attackers
# guess its password for $guess_secs s each; the right password is the 40th guess.
guess_secs=${ORBITRACE_GUESS_SECONDS:-60}
guess_password=73920581
device_source=10.99.0.1
# The value of series $2 in the metrics of the server on program folder $1 (empty without it).
server_metric() {
  ORBITRACE_IPC_PREFIX="$(ipc_prefix "$1")" "$server_exe" status --metrics 2>/dev/null |
    awk -v s="$2" '$1 == s { print $2 }'
}
# The device uploads one block at a time, without pauses, for $2 s to WiFi port $1 from its own
# address; its report goes to $3.
device_run() {
  timeout $(($2 + 120)) "$sim" devices --server "127.0.0.1:$1" --first-serial "$first" \
    --count 1 --password "$guess_password" --proxy-source "$device_source" --duration "$2" \
    --json --no-progress >"$3" 2>/dev/null || true
}
# Prints the device's figures of report $1: "acks/s p50 p99".
device_figures() {
  echo "$(json acks_per_s <"$1") $(json p50 <"$1") $(json p99 <"$1")"
}

run_guessing() {
  work=$(mktemp -d /tmp/orbitrace-bench.XXXXXX)
  echo "Release build: $server_exe"
  echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); loopback, the attackers" \
    "on the same machine; each run $guess_secs s"
  prog="$work/server"
  make_program_dir "$prog" $'ProxyProtocol=1\r\nProxyFrom=127.0.0.1' "" 101
  start_server "$prog"
  local pid=$server_pid wifi disp
  wifi=$(ini_port "$prog" WiFiPort)
  disp=$(ini_port "$prog" DispatcherPort)
  # The device's first contact stores its password; its last position lets a right guess show
  # in a dispatcher answer.
  if ! timeout 60 "$sim" devices --server "127.0.0.1:$wifi" --first-serial "$first" --count 1 \
    --password "$guess_password" --proxy-source "$device_source" --messages 1 --no-progress \
    >/dev/null; then
    echo "bench: the device was not served" >&2
    return 1
  fi
  timeout 30 "$sim" devices --first-serial "$first" --count 1 --password x \
    --write-positions "$prog/Data" >/dev/null

  local alone_rate alone_p50 alone_p99
  device_run "$wifi" "$guess_secs" "$work/device-alone.json"
  read -r alone_rate alone_p50 alone_p99 < <(device_figures "$work/device-alone.json")
  printf 'legitimate device alone (one connection, cmd 4, 16 records a block, one at a time): %.0f acks/s, latency p50 %.2f ms, p99 %.2f ms\n' \
    "$alone_rate" "$alone_p50" "$alone_p99"

  local attacks=(
    "dispatcher port, 1 source, requests of 1000|dispatcher|--sources 1 --elements 1000"
    "WiFi port, 1 source, 1 connection|wifi|--sources 1"
    "WiFi port, 1 source, 32 connections|wifi|--sources 1 --connections 32"
    "WiFi port, 200 sources, 16 at once, a connection per guess|wifi|--sources 200 --connections 16 --guesses-per-connection 1"
  )
  local entry name target options port series before after report found rate p50 p99
  for entry in "${attacks[@]}"; do
    IFS='|' read -r name target options <<<"$entry"
    port=$wifi
    [[ $target == dispatcher ]] && port=$disp
    series="orbitrace_password_failures_total{port=\"$target\"}"
    # Each attack meets the penalties afresh.
    ORBITRACE_IPC_PREFIX="$(ipc_prefix "$prog")" "$server_exe" penalties --lift all \
      >/dev/null 2>&1 || true
    before=$(server_metric "$prog" "$series")
    report="$work/guess-$target-$RANDOM.json"
    device_run "$wifi" "$guess_secs" "$report.device" &
    local device_pid=$!
    pids+=("$device_pid")
    # shellcheck disable=SC2086  # the options are words
    timeout $((guess_secs + 120)) "$sim" guess --server "127.0.0.1:$port" --target "$target" \
      --serial "$first" --hide "$guess_password" --at 40 --max-guesses 100000000 \
      --duration "$guess_secs" --json --no-progress $options >"$report" 2>/dev/null || true
    after=$(server_metric "$prog" "$series")
    wait "$device_pid" || true
    if grep -q '"revealed":true' "$report"; then
      found="FOUND after $(json revealed_after_guesses <"$report") guesses, $(json revealed_after_s <"$report") s"
    else
      found="not found"
    fi
    printf 'guessing, %s: %.0f guesses/s answered (last quarter %.0f/s), %s checked by the server (%s/s), password %s\n' \
      "$name" "$(json guesses_per_s <"$report")" "$(json tail_guesses_per_s <"$report")" \
      "$(awk -v a="${before:-0}" -v b="${after:-0}" 'BEGIN { print b - a }')" \
      "$(awk -v a="${before:-0}" -v b="${after:-0}" -v t="$(json elapsed_s <"$report")" \
        'BEGIN { if (t > 0) printf "%.2f", (b - a) / t; else print "n/a" }')" "$found"
    read -r rate p50 p99 < <(device_figures "$report.device")
    printf '  legitimate device under that attack: %.0f acks/s (ratio %s), latency p50 %.2f ms (ratio %s), p99 %.2f ms (ratio %s)\n' \
      "$rate" "$(ratio "$rate" "$alone_rate")" "$p50" "$(ratio "$p50" "$alone_p50")" \
      "$p99" "$(ratio "$p99" "$alone_p99")"
  done
  stop "$pid"
}

# ---- the benchmark executables of bench/ ----
# WiFi port against a minimal server: uploads, then 5,000 idle identified connections (every
# connection holds a socket on both ends, and a thread in the server).
run_uploads() {
  timeout 180 "$build/bench/wifi_bench" uploads --devices 100 --seconds 5 --rounds 4
}
run_idle() { timeout 300 "$build/bench/wifi_bench" idle --connections 5000; }
# Dispatcher port against minimal servers; the arguments are passed on. The bound is far above
# what the defaults take.
run_download() { timeout 900 "$build/bench/dispatcher_download_bench" "$@"; }
run_small() { timeout 900 "$build/bench/dispatcher_small_bench" "$@"; }
# Device registry on a generated DBF tree; the arguments are passed on.
run_registry() { timeout 900 "$build/bench/registry_bench" "$@"; }

# ---- command line ----
cmd=${1:-}
shift || true
case "$cmd" in
  "" | -h | --help) usage; exit 0 ;;
  server)
    (($# == 0)) || { [[ $# == 1 && $1 == --keep ]] && keep=1; } || bad_usage
    steps=(server) ;;
  uploads | idle | curve | all) (($# == 0)) || bad_usage; steps=("$cmd") ;;
  download) (($# <= 3)) || bad_usage; steps=(download) ;;
  small | dispatcher) (($# <= 4)) || bad_usage; steps=("$cmd") ;;
  registry) (($# <= 2)) || bad_usage; steps=(registry) ;;
  guessing)
    (($# <= 1)) || bad_usage
    if (($# == 1)); then
      [[ $1 =~ ^[1-9][0-9]*$ ]] || bad_usage
      guess_secs=$1
    fi
    [[ $guess_secs =~ ^[1-9][0-9]*$ ]] || bad_usage
    steps=(guessing) ;;
  *) bad_usage ;;
esac
[[ $cmd == dispatcher ]] && steps=(download small)
[[ $cmd == all ]] && steps=(server uploads idle download small registry)

targets=()
deps=()
for step in "${steps[@]}"; do
  case "$step" in
    server)
      targets+=(orbitrace-server orbitrace-sim orbitrace-client upload_server lastpos_server
                echo_server sender_server load_client)
      deps=(--bench) ;;  # the load balancer
    curve) targets+=(orbitrace-server orbitrace-sim load_client) ;;
    guessing) targets+=(orbitrace-server orbitrace-sim) ;;
    uploads | idle) targets+=(wifi_bench) ;;
    download) targets+=(dispatcher_download_bench) ;;
    small) targets+=(dispatcher_small_bench) ;;
    registry) targets+=(registry_bench) ;;
  esac
done

# 10,000 idle connections need a descriptor on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ " ${steps[*]} " == *" idle "* ]] && (($(ulimit -n) < 12000)); then
  echo "The open-file limit ($(ulimit -n)) is too low for 5,000 connections on both ends." >&2
  exit 1
fi

"$root/scripts/install-deps.sh" "${deps[@]}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBITRACE_BENCH=ON \
  -DORBITRACE_TESTS=OFF >/dev/null
mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)
# Quiet unless the build fails, so that the figures stand alone.
log="$build/bench-build.log"
if ! nice cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

for step in "${steps[@]}"; do
  [[ $cmd == all ]] && echo "== $step"
  case "$step" in
    download | small | registry) "run_$step" "$@" ;;
    *) "run_$step" ;;
  esac
done
