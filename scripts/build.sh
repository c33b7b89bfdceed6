#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>.
#   scripts/build.sh [name] [extra cmake arguments...]
# name: main (default), asan, tsan or fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-main}
shift || true
targets=()
case $name in
  main) args=(-DKORVELLA_WERROR=ON) ;;
  asan) args=(-DKORVELLA_WERROR=ON -DKORVELLA_SANITIZE=address -DKORVELLA_DESKTOP=OFF) ;;
  tsan) args=(-DKORVELLA_WERROR=ON -DKORVELLA_SANITIZE=thread -DKORVELLA_DESKTOP=OFF) ;;
  fuzz) args=(-DKORVELLA_FUZZ=ON -DKORVELLA_DESKTOP=OFF -DKORVELLA_TESTS=OFF
              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
        targets=(--target fuzz_targets) ;;  # the service itself is not fuzzed whole
  *) echo "unknown configuration: $name" >&2; exit 2 ;;
esac
jobs=${KORVELLA_BUILD_JOBS:-$(nproc)}
cmake -S . -B "build/$name" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "build/$name" -j "$jobs" "${targets[@]}"
