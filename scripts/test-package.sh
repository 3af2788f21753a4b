#!/usr/bin/env bash
# Builds the Debian package and checks it.
# Usage: scripts/test-package.sh [--no-build]
#   --no-build  check build/orbitrace-server_*.deb as it is instead of building it first
#
# Always: the package's contents (the three programs, the systemd unit, the maintainer scripts,
# the documentation with the alert rules and the dashboard), its unit against the one
# `orbitrace-server install` writes (they may differ only in User=, Group= and Documentation=),
# and lintian (no errors; every other finding is shown).
# As root, and only when the package is not installed and /var/lib/orbitrace does not exist
# (the test purges the package in the end, which deletes that folder): installs the package with
# apt-get, checks the user, the program folder and the unit (systemd-analyze verify), runs the
# installed server as the package's user on free loopback ports below 32000 with the unit's
# hardening as far as it applies without systemd (no new privileges, /usr, /boot and /etc
# read-only, a private /tmp, the descriptor limit), drives it with orbitrace-sim, orbitrace-client
# and `orbitrace-server status`, stops it with SIGTERM (exit 0), reinstalls the package over an
# edited configuration (kept), removes the package (data kept), purges it (/var/lib/orbitrace
# gone). Whatever way it ends, it stops the server, purges the package it installed and removes
# the user when the test created it. Every step is bounded in time.
# The last line says "package test: passed" or "package test: passed without installing (...)".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=1
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    *) echo "usage: $0 [--no-build]" >&2; exit 2 ;;
  esac
done

fail() { echo "test-package: FAILED: $*" >&2; exit 1; }
step() { echo "-- $*"; }

program_dir=/var/lib/orbitrace
unit_name=OrbitraceService.service
tmp=$(realpath "$(mktemp -d)")
server_pid=""
installed_by_test=0
user_created_by_test=0
prefix=""

cleanup() {
  local rc=$?
  set +e
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null
  fi
  if [[ $installed_by_test -eq 1 ]] && dpkg-query -W -f='${Status}' orbitrace-server 2>/dev/null |
       grep -qv "not-installed"; then
    DEBIAN_FRONTEND=noninteractive timeout 120 apt-get purge -y -qq orbitrace-server >/dev/null
  fi
  if [[ $user_created_by_test -eq 1 ]] && getent passwd orbitrace >/dev/null; then
    timeout 60 deluser --system --quiet orbitrace >/dev/null 2>&1
    getent group orbitrace >/dev/null && timeout 60 delgroup --system --quiet orbitrace >/dev/null 2>&1
  fi
  # The named mutexes of the server this test ran (their prefix is this test's own).
  [[ -n "$prefix" ]] && rm -f /dev/shm/"$prefix"*
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ $build -eq 1 ]]; then
  step "building the package"
  timeout 1200 "$root/scripts/package-deb.sh"
else
  "$root/scripts/install-deps.sh" --package
fi
debs=("$root"/build/orbitrace-server_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "expected one build/orbitrace-server_*.deb"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
echo "package: ${deb#"$root"/} (version $version)"

step "contents"
contents=$(dpkg-deb -c "$deb")
for entry in ./usr/sbin/orbitrace-server ./usr/bin/orbitrace-sim ./usr/bin/orbitrace-client; do
  grep -qE "^-rwxr-xr-x root/root .* $entry\$" <<<"$contents" || fail "no executable $entry"
done
grep -qE "^-rw-r--r-- root/root .* \./lib/systemd/system/$unit_name\$" <<<"$contents" ||
  fail "no unit /lib/systemd/system/$unit_name"
# The documentation, the alert rules and the dashboard; the last two as they are, for
# Prometheus and Grafana to load.
doc=./usr/share/doc/orbitrace-server
for entry in README.md.gz operating.md.gz deployment.md.gz prometheus/orbitrace-alerts.yml \
  prometheus/prometheus.yml grafana/orbitrace.json; do
  grep -qE "^-rw-r--r-- root/root .* $doc/$entry\$" <<<"$contents" || fail "no $doc/$entry"
done
info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "no $script script"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -qw adduser <<<"$depends" || fail "Depends lacks adduser: $depends"
dpkg-deb -f "$deb" Description | grep -q "DELETES /var/lib/orbitrace" ||
  fail "the description does not warn that a purge deletes the program folder"

step "unit against what orbitrace-server install writes"
dpkg-deb -x "$deb" "$tmp/root"
mkdir -p "$tmp/prog" "$tmp/units"
"$tmp/root/usr/sbin/orbitrace-server" install --program-dir "$tmp/prog" --unit-dir "$tmp/units" \
  >/dev/null || fail "orbitrace-server install failed"
# The words install quotes, with the extracted tree's paths put back to the installed ones.
sed -e '/^#/d' -e '/^$/d' \
    -e "s|\"$tmp/root/usr/sbin/orbitrace-server\"|/usr/sbin/orbitrace-server|" \
    -e "s|\"$tmp/prog\"|$program_dir|g" "$tmp/units/$unit_name" >"$tmp/unit.install"
sed -e '/^#/d' -e '/^$/d' -e '/^User=/d' -e '/^Group=/d' -e '/^Documentation=/d' \
  "$tmp/root/lib/systemd/system/$unit_name" >"$tmp/unit.package"
diff -u "$tmp/unit.install" "$tmp/unit.package" ||
  fail "the package's unit differs from what install writes (above: - install, + package)"
grep -qx "User=orbitrace" "$tmp/root/lib/systemd/system/$unit_name" || fail "unit lacks User="
grep -qx "Group=orbitrace" "$tmp/root/lib/systemd/system/$unit_name" || fail "unit lacks Group="

step "lintian"
# --fail-on error: warnings and notes are shown but do not fail the check.
lintian_rc=0
lintian_out=$(timeout 300 lintian --fail-on error --info "$deb" 2>&1) || lintian_rc=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
[[ -z "$lintian_out" ]] || echo "$lintian_out"
[[ $lintian_rc -eq 0 ]] || fail "lintian reports errors (exit status $lintian_rc)"
echo "lintian: no errors"

skip=""
if [[ $(id -u) -ne 0 ]]; then
  skip="not root"
elif dpkg-query -W -f='${Status}' orbitrace-server 2>/dev/null | grep -qv "not-installed"; then
  skip="orbitrace-server is installed on this machine"
elif [[ -e "$program_dir" ]]; then
  skip="$program_dir exists on this machine"
fi
if [[ -n "$skip" ]]; then
  echo "package test: passed without installing ($skip)"
  exit 0
fi

step "install"
getent passwd orbitrace >/dev/null || user_created_by_test=1
installed_by_test=1
export DEBIAN_FRONTEND=noninteractive
timeout 300 apt-get install -y -qq --no-install-recommends "$deb" >"$tmp/apt.log" 2>&1 ||
  { cat "$tmp/apt.log"; fail "apt-get install"; }
systemd_running=0
[[ -d /run/systemd/system ]] && systemd_running=1
if [[ $systemd_running -eq 1 ]]; then
  # The package has started the service on the default ports; the test runs its own instance.
  systemctl is-active --quiet "$unit_name" || fail "the service did not start after installing"
  timeout 60 systemctl stop "$unit_name"
fi

uid=$(id -u orbitrace) || fail "no user orbitrace"
[[ $uid -lt 1000 ]] || fail "orbitrace is not a system user (uid $uid)"
[[ $(id -gn orbitrace) == orbitrace ]] || fail "orbitrace's group is not orbitrace"
[[ $(stat -c %U:%G "$program_dir") == orbitrace:orbitrace ]] || fail "$program_dir owner"
for entry in OrbitraceServer.ini Logs Data DBF Passwords; do
  [[ -e "$program_dir/$entry" ]] || fail "no $program_dir/$entry after installing"
  [[ $(stat -c %U "$program_dir/$entry") == orbitrace ]] || fail "$program_dir/$entry owner"
done
grep -q "^DataFolder=$program_dir/Data" "$program_dir/OrbitraceServer.ini" ||
  fail "the configuration's data folder is not $program_dir/Data"
unit=/lib/systemd/system/$unit_name
[[ -f $unit ]] || fail "no $unit"
if command -v systemd-analyze >/dev/null; then
  # It reports unknown keys and values it cannot parse on its output, with exit status 0.
  verify_out=$(timeout 60 systemd-analyze verify "$unit" 2>&1) || fail "$verify_out"
  [[ -n "$verify_out" ]] && echo "$verify_out"
  grep -q "$unit_name" <<<"$verify_out" && fail "systemd-analyze verify finds faults in $unit"
  echo "systemd-analyze verify $unit: no findings about the unit"
fi
[[ $(/usr/sbin/orbitrace-server --version) == "orbitrace-server $version" ]] ||
  fail "orbitrace-server --version does not say $version"

# Two free ports below the ephemeral range (below 32000), where no client connection of this
# machine takes them.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % 22000))
    [[ " $* " == *" $p "* ]] && continue
    [[ -z $(ss -Htan "( sport = :$p )") ]] && { echo "$p"; return; }
  done
  fail "no free port"
}
wifi_port=$(free_port)
disp_port=$(free_port "$wifi_port")
as_orbitrace() { timeout 60 runuser -u orbitrace -- "$@"; }
as_orbitrace sed -i -e "s/^WiFiPort=[0-9]*/WiFiPort=$wifi_port/" \
  -e "s/^DispatcherPort=[0-9]*/DispatcherPort=$disp_port/" "$program_dir/OrbitraceServer.ini"

step "reinstall keeps the edited configuration"
cp "$program_dir/OrbitraceServer.ini" "$tmp/ini.edited"
timeout 300 apt-get install -y -qq --reinstall "$deb" >"$tmp/apt.log" 2>&1 ||
  { cat "$tmp/apt.log"; fail "apt-get install --reinstall"; }
[[ $systemd_running -eq 0 ]] || timeout 60 systemctl stop "$unit_name"
cmp -s "$tmp/ini.edited" "$program_dir/OrbitraceServer.ini" ||
  fail "reinstalling changed the configuration"

step "run the installed server as orbitrace (WiFi port $wifi_port, dispatcher port $disp_port)"
as_orbitrace /usr/bin/orbitrace-sim devices --first-serial 4200000 --count 10 --password pkg \
  --write-atg "$program_dir/DBF/pkgtest.atg" >/dev/null
# The unit's hardening, as far as it applies outside systemd: each of these lines must be in the
# unit, and the server runs under it in a mount namespace of its own.
for line in NoNewPrivileges=yes ProtectSystem=full PrivateTmp=yes "LimitNOFILE=1048576"; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line, which this test applies"
done
# systemd raises the descriptor limit as the system manager; here it can go up to the hard limit
# this test runs with.
nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
hard=$(ulimit -Hn)
if [[ $hard != unlimited && $hard -lt $nofile ]]; then
  echo "descriptor limit $hard (the hard limit here) in place of the unit's $nofile"
  nofile=$hard
fi
prefix="pkgtest$$-"
unshare --mount --propagation private -- sh -c '
  for d in /usr /boot /etc; do
    if [ -d "$d" ]; then mount --bind -o ro "$d" "$d" || exit 97; fi
  done
  mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 97
  exec prlimit --nofile="$3" setpriv --no-new-privs runuser -u orbitrace -- \
    env ORBITRACE_IPC_PREFIX="$1" /usr/sbin/orbitrace-server run --program-dir "$2"' \
  sh "$prefix" "$program_dir" "$nofile" >"$tmp/server.out" 2>&1 &
runner_pid=$!
# The shell above ends in runuser (each program execs the next), which waits for the server as
# its child.
for _ in $(seq 100); do
  if [[ $(ps -o comm= -p "$runner_pid" || true) == runuser ]]; then
    server_pid=$(ps -o pid= --ppid "$runner_pid" | tr -d ' ' || true)
    [[ -n "$server_pid" ]] && break
  fi
  sleep 0.1
done
[[ -n "$server_pid" ]] || { cat "$tmp/server.out"; fail "the server did not start"; }
[[ $(ps -o user= -p "$server_pid") == orbitrace ]] || fail "the server does not run as orbitrace"
grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$server_pid/status" || fail "no NoNewPrivs"
status=""
for _ in $(seq 100); do
  status=$(ORBITRACE_IPC_PREFIX=$prefix timeout 15 /usr/sbin/orbitrace-server status 2>/dev/null) &&
    break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.out"; fail "the server ended"; }
  sleep 0.2
done
[[ $status == "OrbitraceServer $version-W" ]] || fail "status answered '$status'"
echo "status: $status"

# Ten devices, served once the server has built its device list (ten seconds after the start),
# upload five blocks each, verified in the data folder.
for _ in $(seq 300); do
  grep -qs 4200000 "$program_dir/Devices.txt" && break
  sleep 0.1
done
grep -qs 4200000 "$program_dir/Devices.txt" || fail "the device list was not built"
timeout 120 /usr/bin/orbitrace-sim devices --server "127.0.0.1:$wifi_port" \
  --first-serial 4200000 --count 10 --password pkg --messages 5 --retry-for 60 \
  --reply-timeout 10000 --no-progress --verify "$program_dir/Data" ||
  { cat "$tmp/server.out"; fail "orbitrace-sim"; }
[[ $(stat -c %U "$program_dir/Data/4200000") == orbitrace ]] || fail "device folder owner"
timeout 60 /usr/bin/orbitrace-client download --server "127.0.0.1:$disp_port" 4200000:pkg \
  --kind sbin --to "$tmp/dl" --no-progress || fail "orbitrace-client download"
[[ -n $(find "$tmp/dl" -type f -size +0) ]] || fail "the download fetched nothing"

kill -TERM "$server_pid"
rc=0
timeout 20 tail --pid="$runner_pid" -f /dev/null || fail "the server did not end after SIGTERM"
wait "$runner_pid" || rc=$?
server_pid=""
[[ $rc -eq 0 ]] || { cat "$tmp/server.out"; fail "the server's exit status after SIGTERM: $rc"; }
echo "SIGTERM: exit status 0"
[[ $(stat -c %U "$program_dir/Logs/Orbitraceserver.log") == orbitrace ]] || fail "journal owner"

step "remove keeps the data, purge deletes it"
timeout 300 apt-get remove -y -qq orbitrace-server >/dev/null
[[ -d "$program_dir/Data/4200000" ]] || fail "removing the package deleted the data"
[[ ! -e /usr/sbin/orbitrace-server ]] || fail "removing left /usr/sbin/orbitrace-server"
timeout 300 apt-get purge -y -qq orbitrace-server >/dev/null
[[ ! -e "$program_dir" ]] || fail "purging left $program_dir"
[[ ! -e "$unit" ]] || fail "purging left $unit"
getent passwd orbitrace >/dev/null || fail "purging removed the user orbitrace (it is kept)"
installed_by_test=0
echo "package test: passed"
