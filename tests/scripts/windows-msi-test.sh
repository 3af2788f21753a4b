#!/usr/bin/env bash
# The Windows installer under Wine's msiexec, in a fresh prefix of its own with the ANSI code
# page 1251: install (the files, the service registration the manager keeps, the service running
# and serving an upload and a dispatcher download), an upgrade to a higher version (the edited
# configuration and the stored files kept, the service running again), a downgrade refused,
# uninstall (the registration gone, the program folder and its data kept), and a reinstall
# over the kept program folder followed by an uninstall after the service was removed by hand.
#
# Usage: tests/scripts/windows-msi-test.sh BUILD_DIR [LINUX_BUILD_DIR]
#   BUILD_DIR        the Windows build folder with orbitrace-server.exe, orbitrace-sim.exe and
#                    orbitrace-client.exe (packaged as they are, with scripts/package-msi.sh)
#   LINUX_BUILD_DIR  a Linux build folder with orbitrace-sim and orbitrace-client, which play
#                    the devices and the dispatcher over loopback (default build/test)
# Exits 0 when every check passed or when wixl is missing (it says so), 1 otherwise. Every
# Wine call has a time limit; the prefix's wineserver is stopped at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [LINUX_BUILD_DIR]}" && pwd)
linux=${2:-$root/build/test}
if ! command -v wixl >/dev/null; then
  echo "SKIP: wixl is not installed (scripts/install-deps.sh --windows installs it)"
  exit 0
fi
for tool in orbitrace-sim orbitrace-client; do
  [[ -x $linux/$tool ]] || { echo "no $linux/$tool: build the Linux tree first" >&2; exit 1; }
done
started=$SECONDS
work="$build/msi-test"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The service runs without a prefix for its pipe and mutex names: so does `status` here.
unset ORBITRACE_IPC_PREFIX
wine=${WINE64:-/usr/lib/wine/wine64}
service=OrbitraceService
key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service"

stop_wine() {
  timeout 30 wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
}
if [[ -d $work ]]; then
  stop_wine
  rm -rf "$work"
fi
mkdir -p "$work"
trap stop_wine EXIT

source "$(dirname "$0")/checks.sh"
source "$(dirname "$0")/wine-service.sh"
winpath() { timeout 30 "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# msiexec ACTION MSI LOG: exit status of msiexec in quiet mode with a verbose log. Wine hands
# a Windows exit code to Linux as its low byte: 1603 (a failed installation) arrives as 67.
msiexec() {
  timeout 300 "$wine" msiexec "$1" "$(winpath "$2")" /qn /l*v "$(winpath "$3")" >/dev/null 2>&1
}
# msiexec writes its log in the ANSI code page.
msi_log() { iconv -f CP1251 -t UTF-8 "$1" 2>/dev/null | tr -d '\r'; }
exported() {  # the service's key as `reg export` writes it, in UTF-8
  rm -f "$work/service.reg"
  timeout 60 "$wine" reg export "$key" "$(winpath "$work/service.reg")" /y >/dev/null 2>&1
  iconv -f UTF-16 -t UTF-8 "$work/service.reg" 2>/dev/null | tr -d '\r'
}
status_answer() {  # the version the running service reports, within 20 s
  local i answer
  for ((i = 0; i < 40; i++)); do
    answer=$(w "$bin/orbitrace-server.exe" status) && { echo "$answer"; return 0; }
    sleep 0.5
  done
  return 1
}
source "$root/scripts/lib/ports.sh"

# The two installers: the project's version, and one that is newer in the third number (an
# installer compares the first three).
version=$(sed -n 's/^project(orbitrace VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
IFS=. read -r v1 v2 v3 v4 <<<"$version"
newer="$v1.$v2.$((v3 + 1)).$v4"
for v in "$version" "$newer"; do
  "$root/scripts/package-msi.sh" --no-build --dir "$build" --version "$v" \
    --out "$work/orbitrace-server-$v-x64.msi" >"$work/package-$v.log" 2>&1 ||
    { cat "$work/package-$v.log"; exit 1; }
done
older_msi="$work/orbitrace-server-$version-x64.msi"
newer_msi="$work/orbitrace-server-$newer-x64.msi"
echo "== installers $version and $newer built"

# A Russian locale gives Wine the code page 1251; services.exe takes it from the first Wine
# command after `wineserver -p`.
locale_dir="$build/locale"
if [[ ! -f "$locale_dir/ru_RU.UTF-8/LC_CTYPE" ]]; then
  locale_dir="$work/locale"
  mkdir -p "$locale_dir"
  localedef -i ru_RU -f UTF-8 "$locale_dir/ru_RU.UTF-8"
fi
# (This shell has no such locale of its own: it says so once, harmlessly.)
{ export LOCPATH="$locale_dir" LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8; } 2>/dev/null
if ! boot=$(timeout 180 wine wineboot -i 2>&1); then
  echo "$boot" >&2
  exit 1
fi
timeout 60 wineserver -w
timeout 30 wineserver -p
timeout 120 wine wineboot >/dev/null 2>&1 </dev/null
echo "== Wine prefix $WINEPREFIX ready after $((SECONDS - started)) s"

bin="$WINEPREFIX/drive_c/Program Files/Orbitrace"
prog="$WINEPREFIX/drive_c/ProgramData/Orbitrace"
data="$prog/Data"
ini() { tr -d '\r' <"$prog/OrbitraceServer.ini" 2>/dev/null; }
journal() { iconv -f CP1251 -t UTF-8 "$prog/Logs/Orbitraceserver.log" 2>/dev/null | tr -d '\r'; }
# Uploads from three devices and checks that every acknowledged record is stored once.
upload() {
  timeout 120 "$linux/orbitrace-sim" devices --server "127.0.0.1:$wifi" --first-serial 100000 \
    --count 3 --password secret1 --messages 5 --verify "$data" 2>&1
}
verified() { grep -Eq '^verify: [1-9][0-9]* records checked, 0 missing, 0 doubled$' <<<"$1" ||
  { echo "     the simulator printed: $1"; return 1; }; }
# Downloads device 100000's files over the dispatcher port into DIR and lists them.
download() {
  timeout 120 "$linux/orbitrace-client" download --server "127.0.0.1:$disp" 100000:secret1 \
    --kind sbin --to "$1" --no-progress >/dev/null 2>&1 && ls "$1"
}
stored() { (cd "$data" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
# The service serves the devices of the DBF folder once it has built its device list (its first
# rebuild comes some seconds after the start).
rebuilds() { journal | grep -c 'Обновление списка приборов завершено'; }
rebuilt_since() {  # rebuilt_since N: more than N rebuilds journalled within 30 s
  local i
  for ((i = 0; i < 150; i++)); do
    (($(rebuilds) > $1)) && return 0
    sleep 0.2
  done
  return 1
}
# The installed products named Orbitrace Server, as "count versions...".
products() {
  w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk '/DisplayName .*Orbitrace Server/ { n++; ours = 1; next }
         /^HKEY/ { ours = 0 } ours && /DisplayVersion/ { v = v " " $NF }
         END { print n + 0 v }'
}

# The operator's configuration and device list, in place before the first installation: the
# installer keeps what it finds in the program folder.
disp='' wifi=''
take_port disp
take_port wifi
mkdir -p "$prog/DBF"
printf '[COMMON]\r\nDispatcherPort=%s\r\nWiFiPort=%s\r\n' "$disp" "$wifi" >"$prog/OrbitraceServer.ini"
"$linux/orbitrace-sim" devices --first-serial 100000 --count 3 --password secret1 \
  --write-atg "$prog/DBF/demo.atg" >/dev/null

echo "== install $version"
msiexec /i "$older_msi" "$work/install.log"
code=$?
check "msiexec /i exits 0" equals "$code" 0
for exe in orbitrace-server orbitrace-sim orbitrace-client; do
  check "$exe.exe is in Program Files\\Orbitrace" test -f "$bin/$exe.exe"
done
check "the program folder has its Logs, DBF and Passwords folders" \
  test -d "$prog/Logs" -a -d "$prog/DBF" -a -d "$prog/Passwords"
reg=$(exported)
check "registered: quoted executable in Program Files, program folder in ProgramData" contains \
  "$reg" '"ImagePath"="\"C:\\Program Files\\Orbitrace\\orbitrace-server.exe\" --program-dir C:\\ProgramData\\Orbitrace"'
check "registered: Cyrillic display name" contains "$reg" '"DisplayName"="Orbitrace Сервер"'
check "registered: description" contains "$reg" '"Description"="Обеспечивет приём данных'
check "registered: automatic start" contains "$reg" '"Start"=dword:00000002'
check "registered: own process" contains "$reg" '"Type"=dword:00000010'
check "registered: dependencies" contains "$(w reg query "$key" /v DependOnService)" \
  'Netman\0Tcpip\0winmgmt'
check "the service runs after the installation" wait_state RUNNING 20
answer=$(status_answer)
check "status answers" contains "$answer" "OrbitraceServer $version"
check "the configuration keeps the ports set before the installation" \
  contains "$(ini)" "DispatcherPort=$disp"
check "the service builds its device list from the DBF folder" rebuilt_since 0
check "the device list names the devices" grep -qs 100002 "$prog/Devices.txt"
check "an upload is stored once" verified "$(upload)"
check "a dispatcher download gets device 100000's files" download "$work/dl1"
before=$(stored)

echo "== upgrade to $newer"
# The operator's edits: a data folder written as a relative path (the same folder) and a
# comment; both must survive the upgrade.
sed -i -e 's/^DataFolder=.*/DataFolder=Data\r/' -e '1i ; edited by the operator\r' \
  "$prog/OrbitraceServer.ini"
n=$(rebuilds)
msiexec /i "$newer_msi" "$work/upgrade.log"
code=$?
check "msiexec /i of the newer installer exits 0" equals "$code" 0
check "the upgrade kept the edited DataFolder" contains "$(ini)" $'\nDataFolder=Data\n'
check "the upgrade kept the comment and the ports" contains "$(ini)" \
  $'; edited by the operator\n[COMMON]\nDispatcherPort='"$disp"
check "the upgrade kept the stored device files" equals "$(stored)" "$before"
check "the service runs after the upgrade" wait_state RUNNING 20
check "status answers after the upgrade" contains "$(status_answer)" "OrbitraceServer"
check "one product is installed, the newer one" equals "$(products)" "1 $newer"
check "the upgraded service builds its device list" rebuilt_since "$n"
check "an upload after the upgrade is stored once" verified "$(upload)"
check "a dispatcher download after the upgrade" download "$work/dl2"
before=$(stored)

echo "== downgrade to $version"
msiexec /i "$older_msi" "$work/downgrade.log"
code=$?
check "msiexec /i of the older installer is refused with 1603" equals "$code" $((1603 % 256))
check "the newer product stays installed" equals "$(products)" "1 $newer"
check "its executable stays" test -f "$bin/orbitrace-server.exe"
check "the service still runs after the refused downgrade" wait_state RUNNING 5

echo "== uninstall"
msiexec /x "$newer_msi" "$work/uninstall.log"
code=$?
check "msiexec /x exits 0" equals "$code" 0
check "the service's registry key is gone" fails timeout 60 "$wine" reg query "$key"
check "no server answers status" fails timeout 60 "$wine" "$build/orbitrace-server.exe" status
check "the executables are gone" fails test -e "$bin/orbitrace-server.exe"
check "the configuration is still there" contains "$(ini)" "; edited by the operator"
check "the stored device files are still there" equals "$(stored)" "$before"

echo "== reinstall over the kept program folder, uninstall after a removal by hand"
msiexec /i "$newer_msi" "$work/reinstall.log"
code=$?
check "msiexec /i over the kept program folder exits 0" equals "$code" 0
check "the service runs on the kept ports" wait_state RUNNING 20
check "a dispatcher download of the kept files" download "$work/dl3"
out=$(w "$bin/orbitrace-server.exe" uninstall)
check "the service removed by hand" contains "$out" "Removed the service $service"
msiexec /x "$newer_msi" "$work/uninstall2.log"
code=$?
check "msiexec /x without the service still exits 0" equals "$code" 0
check "the executables are gone again" fails test -e "$bin/orbitrace-server.exe"

if ((failures > 0)); then
  for log in install upgrade downgrade uninstall reinstall uninstall2; do
    [[ -f $work/$log.log ]] || continue
    echo "--- $log.log: custom actions and errors"
    msi_log "$work/$log.log" |
      grep -aE 'RegisterService|UnregisterService|PrepareProgramFolder|StartServices|StopServices|Return value 3|Error|error' |
      head -40
  done
  echo "--- journal"
  journal | tail -40
  echo "--- configuration"
  ini
  echo "$failures check(s) failed; MSI test took $((SECONDS - started)) s"
  exit 1
fi
echo "all checks passed; MSI test took $((SECONDS - started)) s"
