#!/usr/bin/env bash
# Checks the layers of src/: every project include of a file in src/<folder>/ must name a folder
# that <folder> may depend on, and only the system-specific implementations in src/platform/posix/
# (and src/platform/win32/) may use the operating system's headers, errno or std::thread. Prints
# each offending line and exits 1 when there is one.
#
#   platform <- wire <- core <- logging <- registry <- dispatcher, wifi <- net <- service
#   platform <- wire <- core <- tools (the operator tools beside the server)
#
# wire/ (the byte formats both the server and the tools read and write) may include platform/
# only; dispatcher/ and wifi/ never include each other. Usage: scripts/check-layers.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
cd "$root"

# Folder, then the folders it may include from (itself first).
layers='
platform
wire platform
core wire platform
logging core wire platform
registry logging core wire platform
dispatcher registry logging core wire platform
wifi registry logging core wire platform
net dispatcher wifi registry logging core wire platform
service net dispatcher wifi registry logging core wire platform
tools core wire platform
'
# Operating system headers: only the platform layer talks to the system.
os='^#include <(unistd|fcntl|dirent|errno|pthread|poll|signal|dlfcn|netdb|ifaddrs|windows|winsock2|ws2tcpip|winsvc|http|io|process|direct)\.h>|^#include <(sys|netinet|arpa|linux)/|^#include <(cerrno|csignal)>|(^|[^A-Za-z_])errno([^A-Za-z_]|$)'
# Threads of the standard library: only platform/ makes threads.
thr='^#include <thread>|std::thread([^A-Za-z_]|$)'

find . -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
  xargs -0 grep -nE "^#include \"|$os|$thr" /dev/null |
  awk -v layers="$layers" -v os="$os" -v thr="$thr" '
    BEGIN {
      n = split(layers, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (rows[i] == "") continue
        m = split(rows[i], f, " ")
        known[f[1]] = 1
        for (j = 1; j <= m; j++) allowed[f[1] " " f[j]] = 1
      }
      bad = 0
    }
    {
      # ./<layer>/<file>:<line>:<text>
      path = $0; sub(/:.*/, "", path); sub(/^\.\//, "", path)
      rest = $0; sub(/^[^:]*:/, "", rest)
      line = rest; sub(/:.*/, "", line)
      text = rest; sub(/^[0-9]+:/, "", text)
      layer = path; sub(/\/.*/, "", layer)
      if (path !~ /\//) layer = "service"  # the program entry beside the folders
      where = "src/" path ":" line
      if (!(layer in known)) {
        if (!(layer in unknown)) print "layering: src/" layer "/ is not a known layer (add it to scripts/check-layers.sh)"
        unknown[layer] = 1; bad = 1; next
      }
      if (text ~ /^#include "/) {
        target = text; sub(/^#include "/, "", target)
        if (target !~ /\//) next
        sub(/\/.*/, "", target)
        if (!((layer " " target) in allowed)) {
          print "layering: " where " includes " target "/ from " layer "/: " text; bad = 1
        }
        next
      }
      # Only the system-specific implementations of platform/ may talk to the system; its
      # headers and its portable code may not, so that another system needs only its own folder.
      if (text ~ os && path !~ /^platform\/(posix|win32)\//) {
        print "layering: " where ": only platform/posix/ and platform/win32/ talk to the operating system: " text; bad = 1
      }
      if (text ~ thr && layer != "platform") {
        print "layering: " where ": only platform/ makes threads: " text; bad = 1
      }
    }
    END {
      if (!bad) print "layering: every include of src/ follows the layers"
      exit bad
    }'
