#!/usr/bin/env bash
# New connections per second: GET /health with "Connection: close" under wrk,
# so that every request opens a connection of its own and pays for the
# peer-owner lookup, next to nginx answering the same text the same way.
#   bench/connect-rate.sh [build without the peer check]
# The optional build (configured with -DKORVELLA_PEER_CHECK=OFF, e.g.
#   cmake -S . -B build/nocheck -G Ninja -DKORVELLA_PEER_CHECK=OFF \
#         -DKORVELLA_TESTS=OFF -DKORVELLA_DESKTOP=OFF && cmake --build build/nocheck --target korvella-service)
# is measured in the same run, to show what the lookup costs.
source "$(dirname "$0")/lib.sh"
NOCHECK_BUILD=${1:-}
start_nginx 18181 "location / { default_type text/plain; return 200 '{\"status\":\"ok\"}'; }"
nginx_rate=$(wrk_rate http://127.0.0.1:18181/health 64 10 -H 'Connection: close')
start_service /usr/bin/yt-dlp
checked=$(wrk_rate http://127.0.0.1:18080/health 64 10 -H 'Connection: close')
echo "korvella, peer check:    $checked connections/s"
if [[ -n $NOCHECK_BUILD ]]; then
  stop_service
  BUILD=$NOCHECK_BUILD start_service /usr/bin/yt-dlp
  unchecked=$(wrk_rate http://127.0.0.1:18080/health 64 10 -H 'Connection: close')
  echo "korvella, no peer check: $unchecked connections/s"
  echo "with / without:          $(ratio "$checked" "$unchecked")"
fi
echo "nginx, same text:        $nginx_rate connections/s"
echo "ratio to nginx:          $(ratio "$checked" "$nginx_rate")"
