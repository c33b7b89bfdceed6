#!/usr/bin/env bash
# A 1 GiB staged result fetched through /download: throughput and the
# service's peak resident memory, with nginx serving the same file as the
# reference. Goals: peak RSS <= 64 MiB, throughput >= 0.5 of nginx.
source "$(dirname "$0")/lib.sh"
start_service
make_wav "$WORK/tone.wav" 1
task=$(json_field "$(curl -fs -F file=@"$WORK/tone.wav" -F format=wav http://127.0.0.1:18080/convert)" taskId)
download=$(json_field "$(wait_task "$task")" downloadId)
staged=$(find "$WORK/tmp/korvella-downloads" -name converted.wav)
# Make the staged result 1 GiB (the file is read, not parsed).
head -c 1G /dev/urandom >"$staged"
mkdir -p "$WORK/static" && ln "$staged" "$WORK/static/big.bin" 2>/dev/null || cp "$staged" "$WORK/static/big.bin"
start_nginx 18183 "root $WORK/static;"
cat "$staged" >/dev/null  # both read from the page cache
k=$(curl -fs -o /dev/null -w '%{speed_download}' "http://127.0.0.1:18080/download/$download")
n=$(curl -fs -o /dev/null -w '%{speed_download}' "http://127.0.0.1:18183/big.bin")
rss=$(peak_rss_kib "$SERVICE_PID")
echo "korvella /download: $(awk -v b="$k" 'BEGIN{printf "%.0f", b/1048576}') MiB/s"
echo "nginx same file:    $(awk -v b="$n" 'BEGIN{printf "%.0f", b/1048576}') MiB/s"
echo "throughput ratio: $(ratio "$k" "$n") (goal >= 0.5)"
echo "service peak RSS: $((rss / 1024)) MiB (goal <= 64)"
