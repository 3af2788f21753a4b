#!/usr/bin/env bash
# Builds the Windows tree with mingw-w64 into build/windows (orbitrace-server.exe and, unless
# --no-tests, the unit tests as orbitrace_unit_tests.exe). Installs the cross compiler and the
# GoogleTest sources from Debian's packages when they are missing.
# Usage: scripts/build-windows.sh [--no-tests] [--dir DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests=ON
dir="$root/build/windows"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --no-tests) tests=OFF ;;
    --dir) dir="$2"; shift ;;
    *) echo "usage: $0 [--no-tests] [--dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
"$root/scripts/install-deps.sh" --windows
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DORBITRACE_TESTS="$tests" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "built $dir/orbitrace-server.exe"
