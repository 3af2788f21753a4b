#!/usr/bin/env bash
# Builds the Windows tree (build/windows) and tests it under Wine, with the ANSI code page 1251
# of a Russian Windows machine: the unit tests as
# orbitrace_unit_tests.exe, then the Linux integration tests (from the Linux build in build/test,
# or the folder given with --linux-build; built there when missing) against
# orbitrace-server.exe, so that the same tests check both builds, then the service test
# when tests/scripts/windows-service-test.sh is there and the installer test
# (tests/scripts/windows-msi-test.sh, in a prefix of its own) when wixl is installed. Uses a fresh Wine prefix in
# build/windows/wineprefix and one wineserver for the whole run, stopped at the end.
# Usage: scripts/test-windows.sh [--linux-build DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux_build="$root/build/test"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --linux-build) linux_build="$2"; shift ;;
    *) echo "usage: $0 [--linux-build DIR]" >&2; exit 2 ;;
  esac
  shift
done
started=$(date +%s)
dir="$root/build/windows"
exe="$dir/orbitrace-server.exe"

"$root/scripts/install-deps.sh" --windows
"$root/scripts/build-windows.sh" --dir "$dir"

export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes the ANSI code page from the locale: a Russian one gives 1251, the code page of the
# Windows machines this server is installed on, so every Windows test runs with it. The locale
# is made in the build tree from Debian's locale sources (without it Wine refuses Cyrillic file
# names). Linux programs here keep their own C locale: none of them calls setlocale.
locale_dir="$dir/locale"
if [[ ! -f "$locale_dir/ru_RU.UTF-8/LC_CTYPE" ]]; then
  mkdir -p "$locale_dir"
  localedef -i ru_RU -f UTF-8 "$locale_dir/ru_RU.UTF-8"
fi
export LOCPATH="$locale_dir" LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
# Whatever ran in this prefix before has ended before it is made anew.
if [[ -d "$WINEPREFIX" ]]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
trap stop_wine EXIT
echo "== Wine prefix $WINEPREFIX"
if ! boot=$(wine wineboot -i 2>&1); then
  echo "$boot" >&2
  exit 1
fi
# One wineserver for the whole run: with a server that quits after each program, back-to-back
# Wine calls sometimes fail. It is stopped at the end however the run ends.
wineserver -w
wineserver -p
# The first program of a new server starts Wine's own services, which stay as long as the
# server and keep the standard output they were given: started here, they hold no pipe that a
# test run reads to its end (a test listing would otherwise never end).
# They trace the event log entries of the services they start (Wine's event log stores none):
# the service test reads what the server reported there.
export ORBITRACE_EVENTLOG_TRACE="$dir/services-eventlog.txt"
WINEDEBUG=+eventlog wine wineboot >/dev/null 2>"$ORBITRACE_EVENTLOG_TRACE" </dev/null

echo "== Windows unit tests under Wine"
ctest --test-dir "$dir" -j2 --output-on-failure

echo "== integration tests against orbitrace-server.exe under Wine"
if [[ ! -x "$linux_build/tests/orbitrace_integration_tests" ]]; then
  "$root/scripts/install-deps.sh" --tests
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$linux_build" -j "$(nproc)"
fi
ORBITRACE_SERVER_EXE="$exe" ctest --test-dir "$linux_build" -j2 --output-on-failure \
  -L integration

service_test="$root/tests/scripts/windows-service-test.sh"
if [[ -x "$service_test" ]]; then
  echo "== Windows service under Wine"
  "$service_test" "$exe"
fi

# The MSI in a Wine prefix of its own (it boots and stops its own wineserver), with the Linux
# tools playing the devices and the dispatcher.
msi_test="$root/tests/scripts/windows-msi-test.sh"
if [[ -x "$msi_test" ]]; then
  if command -v wixl >/dev/null; then
    echo "== Windows installer under Wine"
    "$msi_test" "$dir" "$linux_build"
  else
    echo "== Windows installer skipped: wixl is not installed (scripts/install-deps.sh --windows)"
  fi
fi

# Wine keeps the read-only attribute as Unix permission bits, which root ignores, so the unit
# tests of the attribute skip themselves when this script runs as root (as CI does). They run
# again here as an unprivileged user, in a prefix of that user's own, and must not skip.
if [[ $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null; then
  echo "== Windows read-only attribute as an unprivileged user under Wine"
  user_dir=$(mktemp -d)
  chmod 755 "$user_dir"
  cp "$dir/tests/orbitrace_unit_tests.exe" "$user_dir/"
  cp -r "$locale_dir" "$user_dir/locale"
  chown -R nobody "$user_dir"
  as_user() {
    runuser -u nobody -- env HOME="$user_dir" WINEPREFIX="$user_dir/prefix" WINEDEBUG=-all \
      WINEDLLOVERRIDES="mscoree,mshtml=" LOCPATH="$user_dir/locale" LANG="$LANG" LC_ALL="$LC_ALL" "$@"
  }
  stop_user_wine() {
    as_user wineserver -k 2>/dev/null || true
    as_user wineserver -w 2>/dev/null || true
    rm -rf "$user_dir"
  }
  trap 'stop_user_wine; stop_wine' EXIT
  as_user wine wineboot -i >/dev/null 2>&1
  as_user wineserver -w
  as_user wineserver -p
  as_user wine wineboot >/dev/null 2>&1 </dev/null
  # The suites that hold a read-only case; the other skips (no file-size limit on Windows)
  # stay skipped.
  out=$(as_user /usr/lib/wine/wine64 "$user_dir/orbitrace_unit_tests.exe" \
    --gtest_filter='FileSystemTest.*:IniFileTest.*:SettingsTest.*:*WiFiFileReceptionTest.*' 2>&1) ||
    { echo "$out"; exit 1; }
  if grep -q 'as root' <<<"$out"; then
    echo "$out"
    echo "read-only tests skipped as an unprivileged user too" >&2
    exit 1
  fi
  grep -E '^\[ +(PASSED|SKIPPED) +\] [0-9]+ test' <<<"$out"
  stop_user_wine
  trap stop_wine EXIT
fi

echo "Windows tests took $(($(date +%s) - started)) s"
