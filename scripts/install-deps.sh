#!/usr/bin/env bash
# Installs everything Korvella needs to build, run and test on Debian 12.
# Idempotent: packages already present are skipped, and npm ci runs only when
# the page's lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake pkg-config ninja-build clang libclang-rt-14-dev
  libboost1.81-dev nlohmann-json3-dev libbrotli-dev googletest libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # formatting (scripts/format.sh; the page's Prettier comes with its npm packages)
  clang-format
  # the tools the service runs
  ffmpeg yt-dlp
  # the page
  nodejs npm
  # tests: fake tools, desktop under Xvfb, the page in a real browser
  python3 xvfb xauth xdotool x11-utils imagemagick chromium iproute2 fonts-noto-color-emoji
  python3-gi gir1.2-gtk-3.0
  # benches
  wrk nginx-light hyperfine time curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's node is only a fallback: a machine that already has node and npm keeps them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's packages, pinned by its lock file.
if [[ -f frontend/package-lock.json ]]; then
  stamp=frontend/node_modules/.korvella-lock
  if [[ ! -f $stamp ]] || ! cmp -s frontend/package-lock.json "$stamp"; then
    (cd frontend && npm ci --no-audit --no-fund)
    cp frontend/package-lock.json "$stamp"
  fi
fi
