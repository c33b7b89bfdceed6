#!/usr/bin/env bash
# New connections per second: GET /health with "Connection: close" under wrk,
# so that every request opens a connection of its own and pays for the
# peer-owner lookup, next to nginx answering the same text the same way.
#   bench/connect-rate.sh [build without the peer check]
# The optional build (configured with -DKORVELLA_PEER_CHECK=OFF, e.g.
#   cmake -S . -B build/nocheck -G Ninja -DKORVELLA_PEER_CHECK=OFF \
#         -DKORVELLA_TESTS=OFF -DKORVELLA_DESKTOP=OFF && cmake --build build/nocheck --target korvella-service)
# is measured in the same run, to show what the lookup costs. The contenders
# take turns for $ROUNDS rounds of $SECONDS_PER_RUN s each; the medians are
# printed, so that a busy moment of the machine spoils one run, not a figure.
source "$(dirname "$0")/lib.sh"
NOCHECK_BUILD=${1:-}
ROUNDS=${ROUNDS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-4}
CHECKED_BUILD=$BUILD

close_rate() { wrk_rate "$1" 64 "$SECONDS_PER_RUN" -H 'Connection: close'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_nginx 18181 "location / { default_type text/plain; return 200 '{\"status\":\"ok\"}'; }"
nginx_runs=() checked_runs=() unchecked_runs=()
for _ in $(seq "$ROUNDS"); do
  nginx_runs+=("$(close_rate http://127.0.0.1:18181/health)")
  BUILD=$CHECKED_BUILD start_service /usr/bin/yt-dlp
  checked_runs+=("$(close_rate http://127.0.0.1:18080/health)")
  stop_service
  if [[ -n $NOCHECK_BUILD ]]; then
    BUILD=$NOCHECK_BUILD start_service /usr/bin/yt-dlp
    unchecked_runs+=("$(close_rate http://127.0.0.1:18080/health)")
    stop_service
  fi
done
checked=$(median "${checked_runs[@]}")
nginx_rate=$(median "${nginx_runs[@]}")
echo "korvella, peer check:    $checked connections/s   (runs: ${checked_runs[*]})"
if [[ -n $NOCHECK_BUILD ]]; then
  unchecked=$(median "${unchecked_runs[@]}")
  echo "korvella, no peer check: $unchecked connections/s   (runs: ${unchecked_runs[*]})"
  echo "with / without:          $(ratio "$checked" "$unchecked")"
fi
echo "nginx, same text:        $nginx_rate connections/s   (runs: ${nginx_runs[*]})"
echo "ratio to nginx:          $(ratio "$checked" "$nginx_rate")"
