#!/usr/bin/env bash
# GET /health under wrk (64 connections, 10 s) next to nginx answering the
# same text on another loopback port, in the same run. Goal: ratio >= 0.8.
source "$(dirname "$0")/lib.sh"
start_service /usr/bin/yt-dlp
start_nginx 18181 "location / { default_type text/plain; return 200 '{\"status\":\"ok\"}'; }"
korvella=$(wrk_rate http://127.0.0.1:18080/health)
nginx_rate=$(wrk_rate http://127.0.0.1:18181/health)
echo "korvella GET /health: $korvella req/s"
echo "nginx    same text:   $nginx_rate req/s"
echo "ratio: $(ratio "$korvella" "$nginx_rate") (goal >= 0.8)"
