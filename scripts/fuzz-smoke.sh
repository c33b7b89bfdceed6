#!/usr/bin/env bash
# A short run of every fuzz target (45 s each unless KORVELLA_FUZZ_SECONDS
# says otherwise), several at once by the number of cores. Fails on any
# crash or broken invariant; prints the executions per target.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/fuzz.sh "${KORVELLA_FUZZ_SECONDS:-45}" "$@"
