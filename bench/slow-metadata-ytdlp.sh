#!/bin/sh
# A yt-dlp stand-in for bench/metadata.sh: answers -J after one second. A
# shell script starts in a millisecond, so the batch measures the service.
sleep 1
printf '{"title":"Slow Video","channel":"Bench","thumbnail":"https://i.example/t.jpg","formats":[]}\n'
