#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds every configuration
# once and runs every test suite. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

status=0
step() { echo; echo "=== $*   [$(date +%T), ${SECONDS} s in]"; }
# Runs a command in a network namespace of its own with only loopback, when
# the machine allows it: the tests bind 127.0.0.1:18080 and must not meet
# (or disturb) another Korvella on this machine.
isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}
fail() { echo "FAILED: $*"; status=1; }

# Formatting first: it takes seconds and needs no build.
step "format check"
scripts/format.sh --check || { echo "FAILED: format check (scripts/format.sh formats)"; exit 1; }

step "build (main)"
scripts/build.sh main || exit 1

step "service and desktop tests"
isolated ctest --test-dir build/main -j "$(nproc)" --output-on-failure || fail "ctest"

if [[ -f frontend/package.json ]]; then
  step "page unit tests"
  (cd frontend && npm test --silent) || fail "page unit tests"
  if grep -q '"test:e2e"' frontend/package.json; then
    step "page end-to-end tests"
    (cd frontend && isolated env KORVELLA_SERVICE_BIN="$PWD/../build/main/korvella-service" \
       KORVELLA_BUILD_DIR="$PWD/../build/main" npm run --silent test:e2e) || fail "page end-to-end tests"
  fi
fi

# The service's unit and integration tests again under the sanitizers; any
# report aborts its test.
for config in asan tsan; do
  step "build ($config)"
  if scripts/build.sh "$config"; then
    step "service tests under $config"
    (source scripts/sanitizer-env.sh &&
       isolated ctest --test-dir "build/$config" -j "$(nproc)" --output-on-failure -LE desktop) ||
      fail "tests under $config"
  else
    fail "build ($config)"
  fi
done

step "fuzz targets, short run"
KORVELLA_FUZZ_SECONDS=${KORVELLA_FUZZ_SECONDS:-30} scripts/fuzz-smoke.sh || fail "fuzzing"

echo
echo "took ${SECONDS} s"
if ((status == 0)); then echo "ALL TEST SUITES PASSED"; else echo "SOME TEST SUITES FAILED"; fi
exit $status
