#!/usr/bin/env bash
# Builds the Windows installer build/orbitrace-server-<version>-x64.msi with wixl from
# packaging/windows/orbitrace-server.wxs: orbitrace-server.exe, orbitrace-sim.exe and
# orbitrace-client.exe into Program Files\Orbitrace, the service registered by the server's own
# `install` with the program folder C:\ProgramData\Orbitrace (docs/windows.md, "Installing with
# the MSI"). Installs what is missing and builds the Windows tree first (without its tests).
# Usage: scripts/package-msi.sh [--dir BUILD_DIR] [--no-build] [--version X.Y.Z.W] [--out FILE]
#   --dir BUILD_DIR    the Windows build folder (default build/windows-msi)
#   --no-build         package the executables already built in BUILD_DIR
#   --version X.Y.Z.W  the installer's version instead of project(... VERSION) in
#                      CMakeLists.txt (the executables keep theirs): for testing upgrades. The
#                      installer compares the first three numbers only.
#   --out FILE         where the MSI goes (default build/orbitrace-server-<version>-x64.msi)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/windows-msi"
build=1
version=""
out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --dir) dir="$2"; shift ;;
    --no-build) build=0 ;;
    --version) version="$2"; shift ;;
    --out) out="$2"; shift ;;
    *) echo "usage: $0 [--dir BUILD_DIR] [--no-build] [--version X.Y.Z.W] [--out FILE]" >&2
       exit 2 ;;
  esac
  shift
done
if [[ -z $version ]]; then
  version=$(sed -n 's/^project(orbitrace VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
fi
# The installer's version: major and minor up to 255, the third number up to 65535.
if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] ||
  ((BASH_REMATCH[1] > 255 || BASH_REMATCH[2] > 255 || BASH_REMATCH[3] > 65535)); then
  echo "package-msi: version \"$version\" is not X.Y.Z.W (X, Y up to 255, Z up to 65535)" >&2
  exit 2
fi
[[ -n $out ]] || out="$root/build/orbitrace-server-$version-x64.msi"

"$root/scripts/install-deps.sh" --windows
if ((build)); then
  "$root/scripts/build-windows.sh" --no-tests --dir "$dir"
fi
for exe in orbitrace-server orbitrace-sim orbitrace-client; do
  [[ -f "$dir/$exe.exe" ]] || { echo "package-msi: no $dir/$exe.exe" >&2; exit 1; }
done
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
# wixl finds a file's Source relative to the current folder only (an absolute one fails).
(cd "$dir" && wixl -a x64 -D Version="$version" -o "$out" \
  "$root/packaging/windows/orbitrace-server.wxs")
echo "built $out"
