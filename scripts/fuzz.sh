#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them: the dBASE and ATG
# readers, the WiFi message handling, the dispatcher connection, the client's parsers of the
# dispatcher's answers and the PROXY header parser.
#
# Usage: scripts/fuzz.sh [seconds]          every target for that long (default 20 s; CI)
#        scripts/fuzz.sh --target NAME (--runs N | --seconds S)
#                                           one target for N executions or S seconds
#        scripts/fuzz.sh --merge [--target NAME]
#                                           minimise the working corpus of each target (or of
#                                           NAME) into the repository's fuzz/corpus/NAME/
#
# Every run starts from the repository's corpus fuzz/corpus/NAME/, copied into the build's
# working corpus build/fuzz/corpus/NAME/ together with the seeds the target writes itself; new
# inputs land there only, never in the repository. Findings are written to
# build/fuzz/artifacts/NAME/, with the whole output of the last run (last-run.log). After a
# campaign, --merge keeps the smallest set of inputs that covers what the repository's corpus
# and the working corpus cover together.
# A fuzzer that fails (a finding) fails the script: pipefail passes its status through the
# filter of its output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
targets=(dbf_reader_fuzz atg_reader_fuzz wifi_fuzz dispatcher_fuzz client_answer_fuzz
  proxy_header_fuzz)

# What each target is, its libFuzzer options and the variable that makes it write its seeds.
declare -A what options seeds
what[dbf_reader_fuzz]="the dBASE reader"
what[atg_reader_fuzz]="the ATG reader"
what[wifi_fuzz]="the WiFi message handling"
what[dispatcher_fuzz]="the dispatcher connection"
what[client_answer_fuzz]="the client's answer parsers"
what[proxy_header_fuzz]="the PROXY header parser"
options[dbf_reader_fuzz]="-dict=$root/fuzz/registry.dict -max_len=8192"
options[atg_reader_fuzz]="-dict=$root/fuzz/registry.dict -max_len=8192"
options[wifi_fuzz]="-dict=$root/fuzz/wifi.dict -rss_limit_mb=2048"
options[dispatcher_fuzz]="-dict=$root/fuzz/dispatcher.dict -rss_limit_mb=2048"
options[client_answer_fuzz]="-dict=$root/fuzz/dispatcher.dict -max_len=4096"
options[proxy_header_fuzz]="-dict=$root/fuzz/proxy.dict -max_len=1024"
seeds[wifi_fuzz]=WIFI_FUZZ_SEEDS
seeds[dispatcher_fuzz]=DISP_FUZZ_SEED_DIR
seeds[client_answer_fuzz]=CLIENT_FUZZ_SEED_DIR

usage() {
  sed -n '6,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

seconds=20
runs=""
merge=0
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --target) only=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; seconds=""; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --merge) merge=1; shift ;;
    [0-9]*) seconds=$1; shift ;;
    *) usage ;;
  esac
done
if [[ -n "$only" ]]; then
  [[ -n "${what[$only]:-}" ]] || { echo "unknown target: $only (${targets[*]})" >&2; exit 2; }
  targets=("$only")
fi

"$root/scripts/install-deps.sh" --tests
CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORBITRACE_FUZZ=ON -DORBITRACE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# The working corpus of target $1: the repository's inputs and the target's own seeds.
prepare() {
  local target=$1 work="$build/corpus/$1"
  mkdir -p "$work" "$build/artifacts/$target"
  if [[ -d "$root/fuzz/corpus/$target" ]]; then
    cp -n "$root/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true
  fi
}

if [[ $merge -eq 1 ]]; then
  for target in "${targets[@]}"; do
    prepare "$target"
    out="$root/fuzz/corpus/$target"
    fresh=$(mktemp -d "$build/merge-XXXXXX")
    echo "== minimising the corpus of ${what[$target]} into fuzz/corpus/$target"
    # shellcheck disable=SC2086  # the options are separate words
    "$build/fuzz/$target" -merge=1 ${options[$target]} "$fresh" "$build/corpus/$target" 2>&1 |
      { grep -E '^MERGE-OUTER: [0-9]+ new files' || true; }
    rm -rf "$out"
    mv "$fresh" "$out"
    chmod 755 "$out"
    echo "$(find "$out" -type f | wc -l) files, $(du -sb "$out" | cut -f1) bytes"
  done
  exit 0
fi

# The WiFi and dispatcher targets create and remove files for every input: on a memory file
# system when there is one.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi

for target in "${targets[@]}"; do
  prepare "$target"
  work="$build/corpus/$target"
  if [[ -n "$runs" ]]; then
    echo "== fuzzing ${what[$target]} ($target) for $runs executions"
    limit=(-runs="$runs")
  else
    echo "== fuzzing ${what[$target]} ($target) for $seconds s"
    limit=(-max_total_time="$seconds")
  fi
  env=()
  [[ -n "${seeds[$target]:-}" ]] && env=("${seeds[$target]}=$work")
  # shellcheck disable=SC2086  # the options are separate words
  env "${env[@]}" "$build/fuzz/$target" "${limit[@]}" ${options[$target]} -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" "$work" 2>&1 |
    tee "$build/artifacts/$target/last-run.log" |
    { grep -E -e '^(stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|Done|INFO: Seed)' \
      -e '==[0-9]+== ?ERROR|^SUMMARY|Test unit written' || true; }
done
