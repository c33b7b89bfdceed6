#!/usr/bin/env bash
# Start-up time of the desktop program: from process start to the window
# "Korvella" being mapped, and to the service listening on 127.0.0.1:18080.
# Runs under a private Xvfb display with private user directories; prints
# each run and the medians.
#
#   bench/startup.sh [path/to/korvella] [runs]      (default: build/desktop/korvella, 7)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/desktop/korvella}")
runs=${2:-7}
port=18080
for tool in Xvfb xdotool ss; do
  command -v "$tool" >/dev/null || { echo "startup.sh needs $tool" >&2; exit 1; }
done
if ss -Hltn "sport = :$port" | grep -q .; then
  echo "127.0.0.1:$port is in use; stop whatever listens there first" >&2
  exit 1
fi

root=$(mktemp -d -t korvella-bench-XXXXXX)
xvfb_pid=
app_pid=
cleanup() {
  set +e  # every step, whatever the one before gave
  if [[ -n $app_pid ]]; then kill "$app_pid"; wait "$app_pid"; fi 2>/dev/null
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid"; wait "$xvfb_pid"; fi 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 15 -u "$fd" display || { echo "Xvfb did not start" >&2; exit 1; }
exec {fd}<&-
export DISPLAY=":$display" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
for d in home data cache config runtime tmp; do mkdir -m 700 -p "$root/$d"; done
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache \
  XDG_CONFIG_HOME=$root/config XDG_RUNTIME_DIR=$root/runtime TMPDIR=$root/tmp

now() { date +%s%N; }
ms() { echo $((($1 - $2) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

window_times=()
service_times=()
for ((run = 1; run <= runs; run++)); do
  start=$(now)
  "$exe" >"$root/out.log" 2>"$root/err.log" &
  app_pid=$!
  window_at= service_at=
  deadline=$((start + 60 * 1000000000))
  while [[ -z $window_at || -z $service_at ]]; do
    [[ -z $window_at ]] && xdotool search --onlyvisible --name '^Korvella$' >/dev/null 2>&1 &&
      window_at=$(now)
    [[ -z $service_at ]] && ss -Hltnp "sport = :$port" | grep -q "pid=$app_pid," &&
      service_at=$(now)
    if (($(now) > deadline)) || ! kill -0 "$app_pid" 2>/dev/null; then
      echo "run $run: no window or no service after 60 s; the program wrote:" >&2
      cat "$root/err.log" >&2
      exit 1
    fi
    sleep 0.005
  done
  window_times+=("$(ms "$window_at" "$start")")
  service_times+=("$(ms "$service_at" "$start")")
  printf 'run %d: window mapped %5d ms, service listening %5d ms\n' \
    "$run" "${window_times[-1]}" "${service_times[-1]}"
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
  while ss -Hltn "sport = :$port" | grep -q .; do sleep 0.05; done
done
printf 'median of %d runs: window mapped %d ms, service listening %d ms\n' "$runs" \
  "$(printf '%s\n' "${window_times[@]}" | median)" "$(printf '%s\n' "${service_times[@]}" | median)"
