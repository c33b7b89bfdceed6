#!/usr/bin/env bash
# Soak: the reliability tests that put the service under load or faults, run
# again and again, each in a process of its own, printing their figures; the
# pollers also once without a pause (saturating the service).
#   bench/soak.sh [rounds]    (default 3)
# Stops at the first failing round. KORVELLA_BUILD: the build directory
# (default build/reliability, configured and built here).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVELLA_BUILD:-$ROOT/build/reliability}
ROUNDS=${1:-3}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DKORVELLA_DESKTOP=OFF -DKORVELLA_TEST_MODULES=reliability >/dev/null
cmake --build "$BUILD" --target reliability_fault_tests reliability_load_tests -j4 >/dev/null
BIN=$BUILD/tests/reliability

run() {  # run <binary> <filter> [VAR=value...]
  local bin=$1 filter=$2
  shift 2
  local out
  if ! out=$(env "$@" "$BIN/$bin" --gtest_filter="$filter" 2>&1); then
    echo "$out" | grep -vE '^\[ (RUN|       OK) ' | tail -40
    echo "FAILED: $bin $filter $*"
    return 1
  fi
  echo "$out" | { grep "^\[ figures \]" || true; } | sed "s/^/  /"
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  run reliability_fault_tests 'ClientGone.*'
  run reliability_fault_tests 'Signals/FfmpegKilled.*/Kill'
  run reliability_load_tests 'Load.SixtyFour*'
  run reliability_load_tests 'Load.FiveHundred*'
done
echo "saturated (no pause between polls; the p99 bound may not hold):"
run reliability_load_tests 'Load.FiveHundred*' KORVELLA_POLL_PAUSE_MS=0 || true
