#!/usr/bin/env bash
# GET /progress/{id} of a live task under wrk (64 connections, 10 s) next to
# nginx serving a small static file in the same run. Goal: ratio >= 0.7.
source "$(dirname "$0")/lib.sh"
start_service
make_wav "$WORK/tone.wav" 2
task=$(json_field "$(curl -fs -F file=@"$WORK/tone.wav" -F format=mp3 http://127.0.0.1:18080/convert)" taskId)
mkdir -p "$WORK/static"
curl -fs "http://127.0.0.1:18080/progress/$task" >"$WORK/static/progress.json"
start_nginx 18182 "root $WORK/static;"
korvella=$(wrk_rate "http://127.0.0.1:18080/progress/$task")
nginx_rate=$(wrk_rate "http://127.0.0.1:18182/progress.json")
echo "korvella GET /progress/{id}: $korvella req/s"
echo "nginx    static file:        $nginx_rate req/s"
echo "ratio: $(ratio "$korvella" "$nginx_rate") (goal >= 0.7)"
