#!/usr/bin/env bash
# A 1 GiB upload to /convert: time to the TaskStarted reply and the
# service's peak resident memory, next to cp of the same file on the same
# file system. Goals: peak RSS <= 64 MiB, time <= 2 x the copy.
source "$(dirname "$0")/lib.sh"
start_service
head -c 1G /dev/urandom >"$WORK/big.bin"
sync
start=$(date +%s.%N); cp "$WORK/big.bin" "$WORK/tmp/copy.bin"; sync; end=$(date +%s.%N)
copy=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')
rm -f "$WORK/tmp/copy.bin"
upload=$(curl -fs -o /dev/null -w '%{time_total}' -F file=@"$WORK/big.bin" -F format=mp3 http://127.0.0.1:18080/convert)
rss=$(peak_rss_kib "$SERVICE_PID")
echo "cp of 1 GiB:          ${copy} s"
echo "upload to TaskStarted: ${upload} s"
echo "ratio: $(ratio "$upload" "$copy") (goal <= 2)"
echo "service peak RSS: $((rss / 1024)) MiB (goal <= 64)"
