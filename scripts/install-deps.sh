#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Usage: scripts/install-deps.sh [--tests] [--bench] [--windows] [--package]
#   --tests    what the tests, sanitizers and fuzzers need; prometheus (with promtool), jq and
#              curl for tests/scripts/prometheus-test.sh, which starts a Prometheus of its own on
#              free loopback ports and needs no service of the package (where the package starts
#              one on installation, it is left alone); GlusterFS's server and FUSE client and
#              iproute2 for tests/scripts/gluster-scaleout-test.sh, which starts a glusterd of its
#              own in a network namespace (a glusterd the package starts is left alone)
#   --bench    what "scripts/bench.sh server" needs beyond the build (the load balancer)
#   --package  what scripts/package-deb.sh and scripts/test-package.sh need: build-essential
#              (dpkg-buildpackage checks for it), debhelper, dpkg-dev, fakeroot, lintian,
#              help2man (the manual pages), the systemd tools (systemd-analyze verify), ss and ps
#   --windows  the mingw-w64 cross compiler, GoogleTest's sources, Wine (64-bit, without
#              the desktop packages it recommends), the locale sources (a Russian locale
#              gives Wine the ANSI code page 1251) and wixl (scripts/package-msi.sh builds the
#              MSI with it)
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libcpp-httplib-dev)
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
                       fiu-utils libfiu-dev haproxy fuse3 libfuse3-dev prometheus jq curl
                       glusterfs-server glusterfs-client iproute2) ;;
    --bench) packages+=(haproxy) ;;
    --windows) packages+=(g++-mingw-w64-x86-64-posix googletest wine64 wine locales wixl) ;;
    --package) packages+=(build-essential debhelper dpkg-dev fakeroot lintian help2man systemd
                         iproute2 procps) ;;
    *) echo "usage: $0 [--tests] [--bench] [--windows] [--package]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "Run as root to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
