#!/usr/bin/env bash
# 32 parallel GET /youtube/info against a fake yt-dlp that takes 1 s.
# Goal: the whole batch answered within 1.5 s (no worker thread waits on a tool).
source "$(dirname "$0")/lib.sh"
start_service "$ROOT/bench/slow-metadata-ytdlp.sh"
start=$(date +%s.%N)
curls=()
for i in $(seq 32); do
  curl -fs -o "$WORK/info-$i.json" "http://127.0.0.1:18080/youtube/info?url=https://youtu.be/hangVideo01" &
  curls+=("$!")
done
wait "${curls[@]}"
end=$(date +%s.%N)
answered=$(grep -l '"videoId":"hangVideo01"' "$WORK"/info-*.json | wc -l)
echo "answered: $answered of 32"
echo "batch time: $(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}') s (goal <= 1.5)"
