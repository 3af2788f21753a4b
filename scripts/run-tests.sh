#!/usr/bin/env bash
# Sets up what is missing, then checks and tests everything: the layering of src/, the plain
# Release build, the AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build of the concurrency tests, a bounded run of every libFuzzer target, the Windows build tested
# under Wine (scripts/test-windows.sh), and the Debian package (scripts/test-package.sh). Ends
# with one line that counts what ran.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --tests
jobs=$(nproc)

build() {  # name, extra cmake arguments...
  local dir="$root/build/$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Runs ctest with the given arguments, keeping its output for the summary at the end.
summary=$(mktemp)
trap 'rm -f "$summary" "$summary.fuzz" "$summary.windows" "$summary.package"' EXIT
run_ctest() {
  ctest "$@" | tee -a "$summary"
}

echo "== layering of src/"
"$root/scripts/check-layers.sh"

# The plain build is the optimised Release build, as the package ships it; the sanitizer builds
# below are Debug builds, so both kinds build in every run.
echo "== plain build (Release)"
build test -DCMAKE_BUILD_TYPE=Release
run_ctest --test-dir "$root/build/test" -j "$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build asan -DCMAKE_BUILD_TYPE=Debug -DORBITRACE_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure

echo "== ThreadSanitizer (concurrency tests)"
build tsan -DCMAKE_BUILD_TYPE=Debug -DORBITRACE_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest --test-dir "$root/build/tsan" -j "$jobs" --output-on-failure -L concurrency

echo "== libFuzzer targets (bounded)"
"$root/scripts/fuzz.sh" 20 | tee "$summary.fuzz"

echo "== Windows build under Wine"
"$root/scripts/test-windows.sh" --linux-build "$root/build/test" | tee "$summary.windows"

echo "== Debian package"
"$root/scripts/test-package.sh" | tee "$summary.package"

# One closing line over everything that ran (set -e has stopped the script on any failure):
# the tests of the ctest runs (the three Linux ones and the two of the Windows part), each fuzz
# target that ran its time without a finding, the Windows service and installer tests and the
# unprivileged read-only pass when they ran (the installer test counts as skipped without
# wixl), and the package check (skipped when it could not install the package: not root, or
# the package or its program folder already on the machine).
tests=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' \
  "$summary" "$summary.windows" | awk '{ n += $1 } END { print n + 0 }')
fuzzed=$(grep -c '^== fuzzing' "$summary.fuzz" || true)
service=$(grep -cE \
  '^== Windows (service under Wine|installer under Wine|read-only attribute as an unprivileged)' \
  "$summary.windows" || true)
installer_skipped=$(grep -c '^== Windows installer skipped' "$summary.windows" || true)
# ctest counts a skipped test (GTEST_SKIP: a subject the system at hand does not have) among
# the passed ones; the line names them apart.
skipped=$(cat "$summary" "$summary.windows" | grep -c '(Skipped)$' || true)
package=$(grep -c '^package test: passed$' "$summary.package" || true)
package_skipped=$(grep -c '^package test: passed without installing' "$summary.package" || true)
echo "all test runs: $((tests + fuzzed + service + package - skipped)) passed," \
  "$((skipped + package_skipped + installer_skipped)) skipped, 0 failed"
