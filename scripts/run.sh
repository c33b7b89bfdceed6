#!/usr/bin/env bash
# Installs what is missing, builds Korvella and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh main
if [[ -x build/main/korvella ]]; then
  exec build/main/korvella
fi
exec build/main/korvella-service
