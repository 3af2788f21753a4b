#!/usr/bin/env bash
# Copies src/ to a scratch folder, adds one forbidden line at a time and expects the layering
# check to refuse each, naming the file.
set -euo pipefail
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cases=(
  'registry/DeviceList.cpp|#include "service/OrbitraceService.h"' # upward
  'wifi/WiFiProtocol.cpp|#include "dispatcher/DispEnv.h"' # sideways between the connections
  'core/Settings.cpp|#include "logging/LogWriter.h"'     # the service's shared layer reaching up
  'wire/WiFiWire.cpp|#include "core/Settings.h"'         # the byte formats reaching up
  'dispatcher/DispEnv.cpp|#include <unistd.h>'           # the system above platform/
  'platform/IniFile.cpp|#include <fcntl.h>'              # the system in platform/'s portable code
  'service/Host.cpp|#include <thread>'                   # a thread made outside platform/
)
for c in "${cases[@]}"; do
  file=${c%%|*}
  line=${c#*|}
  rm -rf "$scratch/src"
  cp -r "$root/src" "$scratch/src"
  printf '%s\n' "$line" >>"$scratch/src/$file"
  if out=$("$root/scripts/check-layers.sh" "$scratch/src"); then
    echo "not refused: $line in $file"
    exit 1
  fi
  grep -q "src/$file" <<<"$out" || { echo "refused without naming $file: $out"; exit 1; }
done
echo "every forbidden include was refused"
