#!/usr/bin/env bash
# Runs the libFuzzer targets for as long as asked, several at once.
#   bench/fuzz.sh [seconds] [target...]
# seconds: per target (default 600); targets: names such as fuzz_url_parser
# or url_parser (default: all). Builds build/fuzz first. Each target grows
# its own working corpus in build/fuzz/corpus/<target> on top of the seeds
# in tests/fuzz/corpus/<target>; a crash or broken invariant leaves its input
# in build/fuzz/artifacts/ and makes the script exit 1.
# KORVELLA_FUZZ_JOBS: targets run at once (default: half the cores).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

seconds=${1:-600}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: bench/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi

KORVELLA_BUILD_JOBS=${KORVELLA_BUILD_JOBS:-4} scripts/build.sh fuzz
BIN=build/fuzz/tests/fuzz
WORK=build/fuzz

all=()
for exe in "$BIN"/fuzz_*; do [[ -x $exe && -f $exe ]] && all+=("$(basename "$exe")"); done
targets=()
if (($# == 0)); then
  targets=("${all[@]}")
else
  for name in "$@"; do
    [[ $name == fuzz_* ]] || name=fuzz_$name
    if [[ ! -x $BIN/$name ]]; then
      echo "no such fuzz target: $name (have: ${all[*]})" >&2
      exit 2
    fi
    targets+=("$name")
  done
fi

cores=$(nproc)
jobs=${KORVELLA_FUZZ_JOBS:-$(((cores + 1) / 2))}
((jobs >= 1)) || jobs=1
mkdir -p "$WORK/logs" "$WORK/artifacts"

run_one() {
  local name=$1
  local seeds=tests/fuzz/corpus/$name corpus=$WORK/corpus/$name
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$WORK/artifacts/$name-")
  [[ -f tests/fuzz/dict/$name.dict ]] && args+=(-dict="tests/fuzz/dict/$name.dict")
  mkdir -p "$corpus"
  # New inputs go into the first directory only: the seeds stay as written.
  "$BIN/$name" "${args[@]}" "$corpus" "$seeds" >"$WORK/logs/$name.log" 2>&1
}

echo "fuzzing ${#targets[@]} target(s) for ${seconds} s each, $jobs at a time"
declare -A name_of=()
declare -A status_of=()
running=0
reap() {  # waits for one target to end and keeps its exit status
  local done_pid st=0
  wait -n -p done_pid || st=$?
  status_of[${name_of[$done_pid]}]=$st
  running=$((running - 1))
}
for name in "${targets[@]}"; do
  ((running < jobs)) || reap
  run_one "$name" &
  name_of[$!]=$name
  running=$((running + 1))
done
while ((running > 0)); do reap; done

failed=0
printf '%-26s %14s %10s %8s  %s\n' target executions exec/s corpus result
for name in "${targets[@]}"; do
  log=$WORK/logs/$name.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(find "$WORK/corpus/$name" -type f | wc -l)
  result=ok
  if ((status_of[$name] != 0)); then
    result="FAILED (exit ${status_of[$name]}), see $log"
    failed=1
  fi
  printf '%-26s %14s %10s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$units" "$result"
done
if ((failed)); then
  echo
  for name in "${targets[@]}"; do
    ((status_of[$name] == 0)) && continue
    echo "=== $name"
    grep -E 'ERROR: |invariant failed|SUMMARY|Test unit written|runtime error' "$WORK/logs/$name.log" | head -20
  done
  exit 1
fi
