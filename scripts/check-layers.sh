#!/usr/bin/env bash
# Checks the layers of src/: every project include of a file in src/<folder>/ must name a folder
# that <folder> may depend on, and only src/platform/ may use the operating system's headers or
# errno. Prints each offending line and exits 1 when there is one.
#
#   platform <- core <- logging <- registry <- dispatcher, wifi <- net <- service
#
# dispatcher/ and wifi/ never include each other. Usage: scripts/check-layers.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}

declare -A allowed=(
  [platform]="platform"
  [core]="core platform"
  [logging]="logging core platform"
  [registry]="registry logging core platform"
  [dispatcher]="dispatcher registry logging core platform"
  [wifi]="wifi registry logging core platform"
  [net]="net dispatcher wifi registry logging core platform"
  [service]="service net dispatcher wifi registry logging core platform"
)
# Operating system headers: only the platform layer talks to the system.
os_headers='^#include <(unistd|fcntl|dirent|errno|pthread|poll|signal|dlfcn|netdb|ifaddrs)\.h>|^#include <(sys|netinet|arpa|linux)/|^#include <(cerrno|csignal|thread)>'

status=0
report() {
  echo "layering: $1"
  status=1
}

for dir in "$root"/*/; do
  layer=$(basename "$dir")
  if [[ -z "${allowed[$layer]+set}" ]]; then
    report "src/$layer/ is not a known layer (add it to scripts/check-layers.sh)"
    continue
  fi
  while IFS= read -r -d '' file; do
    rel=${file#"$root"/}
    while IFS=: read -r line text; do
      target=$(sed -n 's|^#include "\([^/"]*\)/.*|\1|p' <<<"$text")
      [[ -n "$target" ]] || continue
      if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
        report "src/$rel:$line includes $target/ from $layer/: ${text}"
      fi
    done < <(grep -n '^#include "' "$file" || true)
    if [[ "$layer" != platform ]]; then
      while IFS= read -r hit; do
        report "src/$rel:$hit: only platform/ talks to the operating system"
      done < <(grep -nE "$os_headers|\berrno\b|std::thread\b" "$file" || true)
    fi
  done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done

if [[ $status -eq 0 ]]; then
  echo "layering: every include of src/ follows the layers"
fi
exit $status
