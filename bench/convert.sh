#!/usr/bin/env bash
# A 10-minute 44.1 kHz stereo WAV converted to MP3 192 kbps through POST
# /convert until /progress says "done", next to the same ffmpeg command run
# directly. Goal: at most 1.10 x the bare ffmpeg time.
source "$(dirname "$0")/lib.sh"
start_service
make_wav "$WORK/long.wav" 600
start=$(date +%s.%N)
ffmpeg -hide_banner -loglevel error -nostdin -y -i "$WORK/long.wav" -map 0:a:0 -vn -progress pipe:1 \
  -nostats -c:a libmp3lame -b:a 192k "$WORK/direct.mp3" >/dev/null
end=$(date +%s.%N)
bare=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')
start=$(date +%s.%N)
task=$(json_field "$(curl -fs -F file=@"$WORK/long.wav" -F format=mp3 -F bitrate=192 http://127.0.0.1:18080/convert)" taskId)
final=$(wait_task "$task")
end=$(date +%s.%N)
[[ $(json_field "$final" status) == done ]] || { echo "conversion failed: $final"; exit 1; }
service=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')
echo "bare ffmpeg:            ${bare} s"
echo "through /convert:       ${service} s"
echo "ratio: $(ratio "$service" "$bare") (goal <= 1.10)"
