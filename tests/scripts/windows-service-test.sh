#!/usr/bin/env bash
# The Windows server under the service control manager, run under Wine: install with a program
# folder, the registration the manager keeps, start, the version over the control pipe, the
# journal, stop, a second install refused, uninstall, the event source registered and removed
# with the service; an install undone when the configuration
# cannot be written; install without a program folder (the service finds its folder from the
# registered executable) and uninstall of a running service.
#
# Usage: tests/windows-service-test.sh SERVER_EXE [WINEPREFIX]
# The prefix (argument or WINEPREFIX) must exist and have a persistent wineserver (`wineserver
# -p`): without one Wine ends the service's process shortly after the start. Leaves no service
# registered behind. Exits 0 when every check passed, 1 otherwise.
#
# Wine 8 has no `sc qc`, so the registration is read from the registry key the manager keeps
# (HKLM\System\CurrentControlSet\Services\OrbitraceService), as it is on Windows. Wine does not
# check that the dependencies run (it has no "Netman" service) and keeps no failure actions:
# those two are not checked here.
set -uo pipefail

exe=${1:?usage: $0 SERVER_EXE [WINEPREFIX]}
[[ $# -ge 2 ]] && export WINEPREFIX=$2
: "${WINEPREFIX:?set WINEPREFIX or pass the prefix as the second argument}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The service runs without a prefix for its pipe and mutex names: so does `status` here.
unset ORBITRACE_IPC_PREFIX
wine=${WINE64:-/usr/lib/wine/wine64}
service=OrbitraceService
key="HKLM\\System\\CurrentControlSet\\Services\\$service"
source_key="HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\$service"

source "$(dirname "$0")/checks.sh"
source "$(dirname "$0")/wine-service.sh"
port_open() {  # port_open PORT: a connection succeeds within 10 s
  local i
  for ((i = 0; i < 50; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
source "$(dirname "$0")/../../scripts/lib/ports.sh"

# Gives the service in $prog free ports, so that it does not meet other servers on the machine
# (sets disp_port), and starts it.
start_service() {
  local wifi_port
  take_port disp_port
  take_port wifi_port
  sed -i -e "s/^DispatcherPort=.*/DispatcherPort=$disp_port\r/" \
    -e "s/^WiFiPort=.*/WiFiPort=$wifi_port\r/" "$prog/OrbitraceServer.ini"
  w sc start "$service" >/dev/null
  check "sc start: running" wait_state RUNNING 15
}
# The event log entries the services of this prefix reported, as Wine traces them (it stores
# none): scripts/test-windows.sh starts the prefix's services with WINEDEBUG=+eventlog and their
# standard error in this file. Information entries are traced as "trace:", warnings as "warn:",
# errors as "err:", each text as Wine prints a wide string (non-ASCII as \XXXX).
trace=${ORBITRACE_EVENTLOG_TRACE:-}
reported() {  # reported trace|warn|err TEXT [prefix]: an entry of TEXT, or one that starts with it
  local text end='"'
  [[ ${3:-} == prefix ]] && end=''
  text=$(python3 -c 'import sys; print("".join(c if 32 <= ord(c) < 127 and c != "\\" else "\\%04x" % ord(c) for c in sys.argv[1]))' "$2")
  grep -qF "$1:eventlog:ReportEventW L\"$text$end" "$trace" ||
    { echo "     no $1 entry \"$2\" in $trace"; return 1; }
}
journal() { iconv -f CP1251 -t UTF-8 "$prog/Logs/Orbitraceserver.log" 2>/dev/null | tr -d '\r'; }

work=$(mktemp -d)
cleanup() {
  "$wine" "$exe" uninstall >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Spaces in both paths: the manager must run the executable from a quoted command line, and the
# program folder must reach the service whole.
mkdir -p "$work/Orbitrace Server" "$work/Program Folder"
cp "$exe" "$work/Orbitrace Server/orbitrace-server.exe"
server="$work/Orbitrace Server/orbitrace-server.exe"
prog="$work/Program Folder"
progw=$("$wine" winepath -w "$prog" 2>/dev/null | tr -d '\r')
serverw=$("$wine" winepath -w "$server" 2>/dev/null | tr -d '\r')
"$wine" "$server" uninstall >/dev/null 2>&1  # an earlier run's registration

out=$(w "$server")
code=$?
check "without a command from a console: exit 2" equals "$code" 2
check "without a command from a console: says so" contains "$out" "no command given"

out=$(w "$server" install --program-dir "$progw")
code=$?
check "install exits 0" equals "$code" 0
check "install names the program folder" contains "$out" "program folder $progw"

reg=$(w reg query "$key")
check "registered: own process" contains "$reg" "Type    REG_DWORD    0x10"
check "registered: automatic start" contains "$reg" "Start    REG_DWORD    0x2"
check "registered: normal error control" contains "$reg" "ErrorControl    REG_DWORD    0x1"
check "registered: dependencies" contains "$reg" 'DependOnService    REG_MULTI_SZ    Netman\0Tcpip\0winmgmt'
check "registered: quoted executable and the program folder" \
  contains "$reg" "ImagePath    REG_SZ    \"$serverw\" --program-dir \"$progw\""
"$wine" reg export "$key" "$work/service.reg" /y >/dev/null 2>&1
exported=$(iconv -f UTF-16 -t UTF-8 "$work/service.reg" 2>/dev/null | tr -d '\r')
check "registered: display name" contains "$exported" '"DisplayName"="Orbitrace Сервер"'
check "registered: description" contains "$exported" \
  '"Description"="Обеспечивет приём данных от бортовых контроллеров  «Orbitrace-GSM»'

source=$(w reg query "$source_key")
check "event source: texts from the executable" \
  contains "$source" "EventMessageFile    REG_EXPAND_SZ    $serverw"
check "event source: information, warning and error" \
  contains "$source" "TypesSupported    REG_DWORD    0x7"

ini=$(tr -d '\r' <"$prog/OrbitraceServer.ini" 2>/dev/null)
check "install wrote the configuration" contains "$ini" "DataFolder=$progw\\Data"

out=$(w "$server" install --program-dir "$progw")
code=$?
check "a second install is refused" equals "$code" 1
check "a second install says why" contains "$out" "cannot register the service $service"

start_service

answer=""
for ((i = 0; i < 50; i++)); do
  answer=$(w "$server" status) && break
  sleep 0.2
done
check "status answers with the version" contains "$answer" "OrbitraceServer 1.0.0.0-W"
check "the dispatcher port takes connections" port_open "$disp_port"
check "the journal says the service started" contains "$(journal)" "Служба запущена"

w sc stop "$service" >/dev/null
check "sc stop: stopped" wait_state STOPPED 15
check "stopped with exit code 0" contains "$(w sc query "$service")" "WIN32_EXIT_CODE    : 0"
check "the stop ended the dispatcher listener" contains "$(journal)" "Диспетчерский модуль остановлен"
if [[ -n $trace ]]; then
  check "event log: the service started" reported trace "Служба запущена"
  check "event log: a port listening" reported trace "Диспетчерский модуль запущен"
  check "event log: the service stopped" reported trace "Служба остановлена"
  # A port another program holds: the failure is an error entry.
  held=''
  take_port held
  python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("0.0.0.0",int(sys.argv[1]))); s.listen(); time.sleep(30)' "$held" &
  holder=$!
  sleep 0.5
  sed -i -e "s/^DispatcherPort=.*/DispatcherPort=$held\r/" "$prog/OrbitraceServer.ini"
  w sc start "$service" >/dev/null
  check "sc start with the dispatcher port held: running" wait_state RUNNING 15
  for ((i = 0; i < 50; i++)); do
    reported err "Диспетчерский модуль: Не удалось создать сокет на адресе 0.0.0.0:$held (" prefix \
      >/dev/null && break
    sleep 0.2
  done
  # The line names the address, the port and the system's reason.
  check "event log: the port that could not be bound" \
    reported err "Диспетчерский модуль: Не удалось создать сокет на адресе 0.0.0.0:$held (" prefix
  w sc stop "$service" >/dev/null
  check "sc stop: stopped" wait_state STOPPED 15
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
fi

out=$(w "$server" uninstall)
code=$?
check "uninstall exits 0" equals "$code" 0
check "uninstall removes the registration" equals "$out" "Removed the service $service."
check "sc query no longer finds the service" fails "$wine" sc query "$service"
check "the registry key is gone" fails "$wine" reg query "$key"
check "the event source is gone" fails "$wine" reg query "$source_key"

out=$(w "$server" uninstall)
code=$?
check "uninstall without a registration fails" equals "$code" 1
check "uninstall without a registration says so" contains "$out" "cannot remove the service $service"

# A configuration that cannot be written (a folder in its place) takes the registration back.
mkdir -p "$work/Unwritable/OrbitraceServer.ini"
out=$(w "$server" install --program-dir "$("$wine" winepath -w "$work/Unwritable" 2>/dev/null | tr -d '\r')")
code=$?
check "install with an unwritable configuration fails" equals "$code" 1
check "install with an unwritable configuration is undone" contains "$out" "installation undone"
check "the undone install left no registration" fails "$wine" reg query "$key"

# Without a program folder the service finds its folder from the executable the manager has
# registered.
prog="$work/Orbitrace Server"
out=$(w "$server" install)
code=$?
check "install without a program folder exits 0" equals "$code" 0
check "registered: the quoted executable alone" equals \
  "$(w reg query "$key" /v ImagePath | sed -n 's/^ *ImagePath *REG_SZ *//p')" "\"$serverw\""
check "the configuration is in the executable's folder" \
  contains "$(tr -d '\r' <"$prog/OrbitraceServer.ini" 2>/dev/null)" "DataFolder="
start_service
check "the journal in the executable's folder says the service started" \
  contains "$(journal)" "Служба запущена"
check "the dispatcher port takes connections" port_open "$disp_port"
# Uninstall stops a running service first.
out=$(w "$server" uninstall)
check "uninstall of a running service stops it and removes it" equals "$out" \
  "Stopped the service $service."$'\n'"Removed the service $service."
check "the registry key is gone" fails "$wine" reg query "$key"

if ((failures > 0)); then
  echo "--- journal"
  journal
  echo "--- configuration"
  cat "$prog/OrbitraceServer.ini" 2>/dev/null
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
