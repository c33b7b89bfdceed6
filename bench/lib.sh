# Shared pieces of the benchmark scripts: a private korvella-service on
# 127.0.0.1:18080 and an nginx on another loopback port as the reference.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${KORVELLA_BUILD:-$ROOT/build/main}
WORK=$(mktemp -d /tmp/korvella-bench-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_service [yt-dlp to place beside it]: copies the service into $WORK/app
# with ffmpeg and a yt-dlp beside it; its TMPDIR is $WORK/tmp.
start_service() {
  local ytdlp=${1:-$ROOT/tests/fakes/yt-dlp}
  mkdir -p "$WORK/app" "$WORK/tmp"
  cp "$BUILD/korvella-service" "$WORK/app/"
  ln -sf /usr/bin/ffmpeg "$WORK/app/ffmpeg"
  ln -sf "$ytdlp" "$WORK/app/yt-dlp"
  TMPDIR="$WORK/tmp" "$WORK/app/korvella-service" >"$WORK/service.log" 2>&1 &
  SERVICE_PID=$!
  PIDS+=("$SERVICE_PID")
  for _ in $(seq 100); do
    curl -fs http://127.0.0.1:18080/health >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "service did not start:" >&2; cat "$WORK/service.log" >&2; exit 1
}

# stop_service: ends the service that start_service started.
stop_service() {
  kill "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" 2>/dev/null || true
}

# start_nginx PORT 'server-block directives': nginx in the foreground with one
# worker per core and a private prefix.
start_nginx() {
  local port=$1 body=$2
  mkdir -p "$WORK/nginx/logs"
  # Workers read the same private files as the service: run them as us.
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  cat >"$WORK/nginx/nginx.conf" <<CONF
$user_line
worker_processes $(nproc);
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    $body
  }
}
CONF
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
  PIDS+=("$!")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx did not start" >&2; exit 1
}

# wrk_rate URL [connections] [seconds] [wrk options...]: requests per second.
wrk_rate() {
  local url=$1 conns=${2:-64} secs=${3:-10}
  shift $(( $# < 3 ? $# : 3 ))
  local threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
  wrk -t"$threads" -c"$conns" -d"${secs}s" "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# peak_rss_kib PID: the process's peak resident set so far (VmHWM).
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# json_field JSON KEY: one string field of a flat JSON object.
json_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# wait_task ID: polls /progress until the task is done or failed; prints the final reply.
wait_task() {
  local reply status
  while true; do
    reply=$(curl -fs "http://127.0.0.1:18080/progress/$1")
    status=$(json_field "$reply" status)
    [[ $status == running ]] || { echo "$reply"; return 0; }
    sleep 0.1
  done
}

# make_wav PATH SECONDS: a 44.1 kHz stereo WAV of a sine tone.
make_wav() {
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$2" -ac 2 "$1"
}
