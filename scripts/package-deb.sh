#!/usr/bin/env bash
# Builds the Debian package orbitrace-server_<version>_<arch>.deb into build/.
# Usage: scripts/package-deb.sh
#
# Installs the missing build and packaging tools first (scripts/install-deps.sh --package), then
# copies the tree (the files git knows and the new ones it does not ignore) to build/deb/src and
# runs dpkg-buildpackage there, so the checkout itself stays clean and nothing is written outside
# it. The build is RelWithDebInfo without tests, benchmarks or fuzzers. The package's version is
# debian/changelog's; it must equal the project version in CMakeLists.txt (the build stops when
# they differ): raise both together, the changelog with `dch -v <version>`.
# DEB_BUILD_OPTIONS is honoured; without parallel=N the build uses two jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --package

cmake_version=$(sed -n 's/^project(orbitrace VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -SVersion)
if [[ -z "$cmake_version" || "$cmake_version" != "$deb_version" ]]; then
  echo "package-deb: CMakeLists.txt says version '$cmake_version', debian/changelog" \
       "'$deb_version': make them equal" >&2
  exit 1
fi

work="$root/build/deb"
rm -rf "$work"
mkdir -p "$work/src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files git knows and new ones it does not ignore; a deleted file is left out.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [[ -e "$f" ]] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -xf - -C "$work/src"
else
  (cd "$root" && tar --exclude=./build --exclude=./run -cf - .) | tar -xf - -C "$work/src"
fi

case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=2" ;;
esac
(cd "$work/src" && nice dpkg-buildpackage -b -us -uc)

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="orbitrace-server_${deb_version}_${arch}.deb"
rm -f "$root"/build/orbitrace-server_*.deb
cp "$work/$deb" "$root/build/$deb"
echo "Built build/$deb"
