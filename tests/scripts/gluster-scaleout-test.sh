#!/usr/bin/env bash
# Two servers sharing one data folder on GlusterFS, behind HAProxy, with the failures a cluster
# has. Each piece stands on an address of its own, in network namespaces this script makes:
#
#   storage  a private glusterd with a replica-2 volume set up as docs/deployment.md says
#            (caching translators off); the volume is mounted twice through FUSE with the
#            attribute, entry and negative time-outs at 0, one mount for each server, which
#            stand in for two machines
#   a, b     one server each, its data folder on its own mount, PROXY protocol from the balancer
#   lb       HAProxy: the device and dispatcher ports, send-proxy-v2, health checks every 0.5 s
#
# First a server must refuse to start on a mount without the time-outs, and on the strict mount
# while the volume has write-behind on again, naming the setting.
# The simulator, on the host's end of the bridge, plays devices that reconnect after every
# second block, so each device's blocks alternate between the servers, and resend a block that
# was not acknowledged. While it runs:
#   1. server a is killed outright; the balancer moves its devices to b; a is started again and
#      serves again;
#   2. one brick of the volume is killed; the servers go on with the other; the brick is
#      started again and healed.
# Then every acknowledged record must be stored exactly once (the simulator's --verify reads
# the volume through mount a), both replicas must hold the same files, and both servers must
# have acknowledged blocks.
#
# Usage: gluster-scaleout-test.sh ROOT SERVER SIM [--throughput]
#   --throughput  instead of the failures: acknowledgements per second through the balancer
#                 with one server, then with two, each on a fresh device set, printed as figures.
# Exit status 77 (ctest's SKIP_RETURN_CODE) where FUSE, glusterd, HAProxy or network namespaces
# cannot run. Everything it starts is stopped and unmounted on every way out; each wait is
# bounded, and a watchdog ends everything in the namespaces and unmounts `lifetime` seconds
# after the start, also when the script itself was killed.
set -euo pipefail
root=$1 server=$2 sim=$3
mode=${4:-failures}

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "FUSE mounts and network namespaces need root"
for tool in glusterd gluster glusterfs mount.glusterfs haproxy ip nsenter curl jq; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh --tests installs it)"
done
[[ -c /dev/fuse ]] || skip "/dev/fuse is missing: FUSE cannot run here"

lifetime=420
tag=orbt$$
work=$(mktemp -d /tmp/orbitrace-gluster.XXXXXX)
net=10.231.$(($$ % 250)).
volume=${tag}vol
sock=$work/glusterd/glusterd.socket
storage=${tag}s bridge=${tag}br
mounts=("$work/mount-a" "$work/mount-b")
lax=$work/mount-lax  # a mount with the client's default caches
# shellcheck source=../../scripts/lib/processes.sh
source "$root/scripts/lib/processes.sh"  # also wait_for

# Everything this script sets up in the system, undone; safe to run twice and from the watchdog.
cat >"$work/teardown.sh" <<EOF
for ns in ${storage} ${tag}a ${tag}b ${tag}lb; do
  ip netns pids \$ns 2>/dev/null | xargs -r kill -KILL 2>/dev/null
done
for m in ${mounts[*]} $lax; do
  umount "\$m" 2>/dev/null || umount -l "\$m" 2>/dev/null
done
for ns in ${storage} ${tag}a ${tag}b ${tag}lb; do ip netns del \$ns 2>/dev/null; done
ip link del ${bridge} 2>/dev/null
rm -rf /var/run/gluster/vols/${volume} /var/run/gluster/shd/${volume}
rm -f /var/log/glusterfs/*${work##*/}* /var/log/glusterfs/bricks/*${work##*/}*
true
EOF
cleanup() {
  stop_pids
  bash "$work/teardown.sh"
  kill "$watchdog" 2>/dev/null || true
  # Only what is on this file system: a mount that would not go away is not emptied.
  if ! grep -qF " $work/" /proc/self/mountinfo; then rm -rf --one-file-system "$work"; fi
}
setsid bash -c "sleep $lifetime; bash '$work/teardown.sh'" >/dev/null 2>&1 &
watchdog=$!
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/a/server.out "$work"/b/server.out "$work"/haproxy.out "$work"/sim.err \
    "$work"/glusterd/log/glusterd.log; do
    [[ -s $log ]] && { echo "--- $log (last lines)" >&2; tail -15 "$log" >&2; }
  done
  exit 1
}
in_ns() { ip netns exec "$@"; }
gl() { in_ns "$storage" gluster --glusterd-sock="$sock" --mode=script "$@"; }

echo "== network: bridge $bridge ${net}1, storage, servers ${net}11 and ${net}12, balancer ${net}10"
ip netns add "$storage" 2>/dev/null || skip "network namespaces cannot be made here"
ip -n "$storage" link set lo up
ip link add "$bridge" type bridge || skip "no bridge device can be made here"
ip addr add "${net}1/24" dev "$bridge"
ip link set "$bridge" up
host_ns() {  # host_ns NAME LAST-BYTE: a namespace on the bridge with the address ${net}LAST-BYTE
  ip netns add "$1"
  ip link add "${1}v" type veth peer name eth0 netns "$1"
  ip link set "${1}v" master "$bridge"
  ip link set "${1}v" up
  ip -n "$1" addr add "${net}$2/24" dev eth0
  ip -n "$1" link set eth0 up
  ip -n "$1" link set lo up
}
host_ns "${tag}lb" 10
host_ns "${tag}a" 11
host_ns "${tag}b" 12

echo "== storage: glusterd of its own, replica-2 volume $volume, mounted twice"
# glusterd on the storage namespace's own loopback, with its state and socket in this folder.
# Bricks are named by the host name, which resolves to the loopback (a literal 127.0.0.1 is not
# accepted as a brick host).
brick_host=$(hostname)
getent hosts "$brick_host" | grep -q '^127\.' ||
  skip "the host name $brick_host does not resolve to the loopback, which the bricks need"
mkdir -p "$work/glusterd/state" "$work/glusterd/log" "$work/bricks" "${mounts[@]}"
sed -e "s#^\( *option working-directory\).*#\1 $work/glusterd/state#" \
  -e "s#^end-volume#    option glusterd-sockfile $sock\nend-volume#" \
  /etc/glusterfs/glusterd.vol >"$work/glusterd/glusterd.vol"
in_ns "$storage" glusterd -f "$work/glusterd/glusterd.vol" -p "$work/glusterd/pid" \
  -l "$work/glusterd/log/glusterd.log" || skip "glusterd does not start here"
wait_for "gl volume list" 30 || skip "glusterd does not answer"
# `force`: both bricks on one host and on the root file system.
gl volume create "$volume" replica 2 "$brick_host:$work/bricks/1" "$brick_host:$work/bricks/2" \
  force >/dev/null || fail "gluster volume create"
for option in performance.write-behind performance.quick-read performance.open-behind \
  performance.stat-prefetch performance.io-cache performance.read-ahead \
  performance.readdir-ahead; do
  gl volume set "$volume" "$option" off >/dev/null || fail "gluster volume set $option off"
done
gl volume start "$volume" >/dev/null || fail "gluster volume start"
for m in "${mounts[@]}"; do
  # Only the network is the storage namespace's; the mount is made in the host's mount table,
  # where the servers' namespaces see it.
  nsenter --net="/run/netns/$storage" mount -t glusterfs \
    -o attribute-timeout=0,entry-timeout=0,negative-timeout=0 "$brick_host:/$volume" "$m" ||
    skip "a GlusterFS volume cannot be mounted through FUSE here"
done
mkdir "${mounts[0]}/data"
wait_for "test -d '${mounts[1]}/data'" 10 || fail "mount b does not see a folder made on mount a"

first=7100000 password=gluster
devices=60 blocks=60 records=16
# The device list for all the devices of both modes, in each server's DBF folder.
"$sim" devices --server 127.0.0.1:1 --first-serial "$first" --count $((devices * 3)) \
  --password "$password" --write-atg "$work/devices.atg" >/dev/null || fail "orbitrace-sim --write-atg"

start_server() {  # start_server a|b: the server of that namespace, on its own mount
  local name=$1 dir=$work/$1 ip data
  [[ $name == a ]] && ip=${net}11 data=${mounts[0]}/data || ip=${net}12 data=${mounts[1]}/data
  mkdir -p "$dir/DBF"
  cp "$work/devices.atg" "$dir/DBF/devices.atg"
  printf '[COMMON]\r\nDataFolder=%s\r\nDispatcherPort=2226\r\nWiFiPort=2224\r\nProxyProtocol=1\r\nProxyFrom=%s\r\nMetricsPort=9100\r\nMetricsAddress=%s\r\n[LOG]\r\nLogLevel=1\r\n' \
    "$data" "${net}10" "$ip" >"$dir/OrbitraceServer.ini"
  # `ip netns exec` execs the server, so the pid is the server's own. Past `lifetime` the
  # watchdog's teardown ends it with everything else in the namespace.
  ORBITRACE_IPC_PREFIX="$tag$name-" in_ns "$tag$name" "$server" run \
    --quiet --program-dir "$dir" >>"$dir/server.out" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
  # The device list is built on the first tick of the ten-second rescan timer.
  wait_for "grep -qs $first '$dir/Devices.txt' && metrics $name" 30 ||
    fail "server $name did not start serving"
}
metrics() {  # metrics a|b: the server's metrics page
  local ip
  [[ $1 == a ]] && ip=${net}11 || ip=${net}12
  curl -fsS --max-time 2 "http://$ip:9100/metrics"
}
acks() {  # acks a|b: the blocks the server has acknowledged since it started (0 when it is down)
  metrics "$1" 2>/dev/null | awk '$1 == "orbitrace_wifi_acknowledgements_total" { print $2; f = 1 }
    END { if (!f) print 0 }'
}
both_acks() { echo $(($(acks a) + $(acks b))); }

start_balancer() {  # start_balancer SERVER...: HAProxy in front of the named servers
  local s cfg=$work/haproxy.cfg
  printf 'global\n  maxconn 4000\ndefaults\n  mode tcp\n  timeout connect 2s\n  timeout client 120s\n  timeout server 120s\n' >"$cfg"
  for port in 2224 2226; do
    printf 'frontend f%s\n  bind %s10:%s\n  default_backend b%s\nbackend b%s\n  balance roundrobin\n' \
      "$port" "$net" "$port" "$port" "$port" >>"$cfg"
    for s in "$@"; do
      [[ $s == a ]] && ip=${net}11 || ip=${net}12
      printf '  server %s %s:%s send-proxy-v2 check inter 500ms fall 2 rise 2\n' \
        "$s" "$ip" "$port" >>"$cfg"
    done
  done
  in_ns "${tag}lb" haproxy -db -f "$cfg" >"$work/haproxy.out" 2>&1 &
  pids+=($!)
  pid_lb=$!
  wait_for "(exec 3<>/dev/tcp/${net}10/2226)" 10 || fail "HAProxy does not listen"
}
stop_balancer() { kill -TERM "$pid_lb" 2>/dev/null || true; wait "$pid_lb" 2>/dev/null || true; }

# The devices FIRST.. upload in the background; their report goes to $work/$2.json.
upload() {  # upload FIRST NAME BLOCKS [sim options...]: BLOCKS blocks from each of the devices
  local from=$1 name=$2 count=$3
  shift 3
  timeout 300 "$sim" devices --server "${net}10:2224" --first-serial "$from" --count "$devices" \
    --password "$password" --records "$records" --messages "$count" --reconnect-every 2 \
    --retry-for 120 --reply-timeout 3000 --json --no-progress "$@" \
    >"$work/$name.json" 2>>"$work/sim.err" </dev/null
}
# report_ok NAME BLOCKS: the run's report says that every one of the devices' BLOCKS blocks was
# acknowledged and stored once
report_ok() {
  local r
  r=$(cat "$work/$1.json")
  [[ $(jq -r .acks <<<"$r") == $((devices * $2)) && $(jq -r .verify.missing <<<"$r") == 0 &&
    $(jq -r .verify.doubled <<<"$r") == 0 &&
    $(jq -r .verify.checked <<<"$r") == $((devices * $2 * records)) ]] ||
    fail "$1: $r"
}

# A server that shares its folder refuses a mount whose caches would hide another machine's
# appends, naming the setting: first a mount without the time-outs, then the strict mount
# while the volume has write-behind on again.
refused() {  # refused DATA-FOLDER TEXT: a server on that folder refuses to start, saying TEXT
  local dir=$work/refused out
  rm -rf "$dir"
  mkdir -p "$dir"
  printf '[COMMON]\r\nDataFolder=%s\r\nDispatcherPort=2226\r\nWiFiPort=2224\r\nProxyProtocol=1\r\nProxyFrom=%s\r\n' \
    "$1" "${net}10" >"$dir/OrbitraceServer.ini"
  out=$(ORBITRACE_IPC_PREFIX="${tag}r-" in_ns "${tag}a" timeout 30 "$server" run \
    --program-dir "$dir" 2>&1) && fail "a server started on $1: $out"
  [[ $out == *"небезопасна для нескольких серверов"*"$2"* ]] || fail "no refusal naming $2: $out"
  echo "   refused, naming $2"
}
refusals() {
  echo "== unsafe settings are refused"
  mkdir -p "$lax"
  nsenter --net="/run/netns/$storage" mount -t glusterfs "$brick_host:/$volume" "$lax" ||
    fail "mount without the time-outs"
  refused "$lax/data" attribute-timeout
  umount "$lax"
  gl volume set "$volume" performance.write-behind on >/dev/null || fail "write-behind on"
  # The client loads the changed translators a moment later.
  wait_for "test -e '${mounts[0]}/.meta/graphs/active/$volume-write-behind'" 20 ||
    fail "mount a did not load write-behind"
  refused "${mounts[0]}/data" performance.write-behind
  gl volume set "$volume" performance.write-behind off >/dev/null || fail "write-behind off"
  wait_for "! test -e '${mounts[0]}/.meta/graphs/active/$volume-write-behind'" 20 ||
    fail "mount a did not drop write-behind"
}
[[ $mode == --throughput ]] || refusals

start_server a
start_server b

if [[ $mode == --throughput ]]; then
  # One server behind the balancer, then both, each with devices of its own.
  start_balancer a
  upload "$first" one "$blocks" --verify "${mounts[0]}/data" || true
  report_ok one "$blocks"
  stop_balancer
  start_balancer a b
  upload $((first + devices)) two --verify "${mounts[0]}/data" || true
  report_ok two "$blocks"
  for run in one two; do
    echo "[ figures  ] $run server(s): $(jq -r '"\(.acks) blocks, \(.acks_per_s) acks/s, latency p50 \(.latency_ms.p50) ms, p99 \(.latency_ms.p99) ms, failed attempts \(.errors)"' "$work/$run.json")"
  done
  exit 0
fi

start_balancer a b
echo "== $devices devices x $blocks blocks through the balancer, with failures"
upload "$first" run "$blocks" --verify "${mounts[0]}/data" &
sim_pid=$!
pids+=($sim_pid)
running() { kill -0 "$sim_pid" 2>/dev/null; }
# Waits until the servers together have acknowledged $1 more blocks than now, while the
# simulator runs; fails after 60 s.
more_acks() {
  local target=$(($(both_acks) + $1))
  wait_for "running && (( \$(both_acks) >= $target ))" 60 || fail "no progress to $target acknowledgements"
}

more_acks 400
echo "== server a killed"
{
  kill -KILL "$pid_a"
  wait "$pid_a"
} 2>/dev/null || true
b_before=$(acks b)
wait_for "running && (( \$(acks b) >= b_before + 300 ))" 60 || fail "server b did not take over"
echo "   server b went on alone: $(($(acks b) - b_before)) blocks"
start_server a
wait_for "running && (( \$(acks a) > 0 ))" 60 || fail "server a serves no devices after its restart"
echo "   server a serves again"

more_acks 400
brick_pidfile="/var/run/gluster/vols/$volume/$brick_host${work//\//-}-bricks-2.pid"
brick_pid=$(cat "$brick_pidfile" 2>/dev/null ||
  gl volume status "$volume" "$brick_host:$work/bricks/2" | awk '/^Brick/ { print $NF }')
[[ $brick_pid =~ ^[0-9]+$ ]] || fail "no process found for brick 2"
echo "== brick 2 (process $brick_pid) killed"
kill -KILL "$brick_pid"
# Where the machine's first process reaps no orphans (some VM and container inits do not), the
# killed brick stays a zombie, and glusterd would take the pid in its pidfile for a brick still
# running and never start a new one. Once the brick is dead its pidfile goes, as with a real crash.
wait_for "[[ ! -e /proc/$brick_pid ]] || grep -q '^State:[[:space:]]*Z' /proc/$brick_pid/status" 10 ||
  fail "brick 2 (process $brick_pid) did not die"
rm -f "$brick_pidfile"
more_acks 300
echo "   the servers went on with one brick"
gl volume start "$volume" force >/dev/null || fail "gluster volume start force"
wait_for "gl volume status '$volume' '$brick_host:$work/bricks/2' | grep -q ' Y '" 30 ||
  fail "brick 2 did not come back"
echo "   brick 2 back"

# The simulator's own status counts the attempts that failed while a server or a brick was
# down (a time-out, a closed connection), which are expected here: what counts is that every
# block was acknowledged in the end and every record stored once.
wait "$sim_pid" || true
report_ok run "$blocks"
echo "[ figures  ] $(jq -r '"\(.acks) blocks acknowledged, \(.verify.checked) records verified, \(.verify.missing) missing, \(.verify.doubled) doubled, \(.acks_per_s) acks/s, latency p50 \(.latency_ms.p50) ms, p99 \(.latency_ms.p99) ms, failed attempts \(.errors)"' "$work/run.json")"
# The devices may have sent their last blocks before the brick was back (how long its start
# takes varies): other devices then upload with both bricks up, through both servers.
upload $((first + devices)) after 10 --verify "${mounts[0]}/data" || true
report_ok after 10
echo "   with the brick back: $((devices * 10)) more blocks stored once"

echo "== both replicas hold the same files once healed"
gl volume heal "$volume" >/dev/null 2>&1 || true
replica() {
  (cd "$work/bricks/$1/data" && find . -type f -print0 | sort -z | xargs -0 -r md5sum)
}
wait_for '[[ $(replica 1) == "$(replica 2)" ]]' 120 || fail "the replicas differ after healing"
[[ -n $(replica 1) ]] || fail "the bricks hold no files"
echo "ok: $(replica 1 | wc -l) files alike on both bricks"
