#!/usr/bin/env bash
# Line coverage that the fuzz corpora reach in the code each target drives: builds the fuzz
# targets with clang's source-based coverage (no sanitizers) in build/fuzz-cov, runs each once
# over its corpus (-runs=0: every input once, no fuzzing) and reports the lines of the files it
# drives.
#
# Usage: scripts/fuzz-coverage.sh [--working] [TARGET...]
#   --working  run over the build's working corpora build/fuzz/corpus/TARGET/ (what the last
#              campaign found) instead of the repository's fuzz/corpus/TARGET/
# The per-line listing of a target: llvm-cov show build/fuzz-cov/fuzz/TARGET
#   -instr-profile=build/fuzz-cov/profiles/TARGET.profdata FILE...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz-cov"
corpora="$root/fuzz/corpus"
if [[ "${1:-}" == "--working" ]]; then
  corpora="$root/build/fuzz/corpus"
  shift
fi
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] ||
  targets=(dbf_reader_fuzz atg_reader_fuzz wifi_fuzz dispatcher_fuzz client_answer_fuzz)

# The source files each target drives.
declare -A driven
driven[dbf_reader_fuzz]="src/registry/DeviceSources.cpp"
driven[atg_reader_fuzz]="src/registry/DeviceSources.cpp"
driven[wifi_fuzz]=$(cd "$root" && echo src/wifi/*.cpp)
driven[dispatcher_fuzz]=$(cd "$root" && echo src/dispatcher/*.cpp)
driven[client_answer_fuzz]="src/tools/DispAnswer.cpp"

"$root/scripts/install-deps.sh" --tests
CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBITRACE_FUZZ=ON \
  -DORBITRACE_FUZZ_COVERAGE=ON -DORBITRACE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

profiles="$build/profiles"
mkdir -p "$profiles"
for target in "${targets[@]}"; do
  [[ -n "${driven[$target]:-}" ]] || { echo "unknown target: $target" >&2; exit 2; }
  corpus="$corpora/$target"
  [[ -d "$corpus" ]] || { echo "no corpus at $corpus" >&2; exit 1; }
  rm -f "$profiles/$target".*
  LLVM_PROFILE_FILE="$profiles/$target.%p.profraw" "$build/fuzz/$target" -runs=0 \
    -rss_limit_mb=4096 "$corpus" >"$profiles/$target.log" 2>&1 ||
    { tail -n 20 "$profiles/$target.log" >&2; exit 1; }
  llvm-profdata merge -sparse "$profiles/$target".*.profraw -o "$profiles/$target.profdata"
  echo "== $target over $(find "$corpus" -type f | wc -l) inputs of $corpus"
  # llvm-cov's columns: file, regions (3), functions (3), lines (total, missed, cover), ...
  # (of several files it names each without their common folder)
  # shellcheck disable=SC2086  # the file list is separate words
  (cd "$root" && llvm-cov report "$build/fuzz/$target" -instr-profile="$profiles/$target.profdata" \
    ${driven[$target]}) |
    awk -v root="$root/" '$1 ~ /\.(cpp|h)$/ || $1 == "TOTAL" {
      sub(root, "", $1); printf "  %-44s lines %5d  missed %5d  covered %s\n", $1, $8, $9, $10 }'
done
