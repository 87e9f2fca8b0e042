#!/bin/sh
# From launch to every slot recording: the real program, headless, with `slots` stream slots
# (their address refuses, so every slot starts its file without any audio server). Reports
# the seconds from launch until the log has said "Encoding to file" for every slot, over
# `runs` launches, then ends the program with SIGTERM.
#
#   bench/app/startup_bench.sh [program] [slots] [runs]   (default build/tessaret 32 5)
set -eu
program=${1:-build/tessaret}
slots=${2:-32}
runs=${3:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
{
  printf '[General]\nSlotCount=%s\n' "$slots"
  i=0
  while [ "$i" -lt "$slots" ]; do
    printf '[Slot%s]\nSource=Stream\nStreamURL=http://127.0.0.1:1/\nFolder=%s/slot%s\n' "$i" "$dir" "$i"
    i=$((i + 1))
  done
} >"$dir/Tessaret.ini.template"
run=1
while [ "$run" -le "$runs" ]; do
  rm -rf "$dir/root" "$dir/run" && mkdir -p "$dir/root" "$dir/run"
  chmod 700 "$dir/run"
  cp "$dir/Tessaret.ini.template" "$dir/root/Tessaret.ini"
  : >"$dir/log"
  start=$(date +%s.%N)
  # A runtime folder of its own: no copy of the program elsewhere takes this one's place.
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$dir/run" \
    "$program" -rootfolder "$dir/root" 2>>"$dir/log" &
  pid=$!
  # Bounded: 30 s at most.
  n=0
  while [ "$n" -lt 3000 ]; do
    if [ "$(grep -c 'Encoding to file' "$dir/log" || true)" -ge "$slots" ]; then break; fi
    sleep 0.01
    n=$((n + 1))
  done
  end=$(date +%s.%N)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  echo "run $run: $(awk "BEGIN { printf \"%.2f\", $end - $start }") s to $(grep -c 'Encoding to file' "$dir/log" || true) of $slots slots recording"
  run=$((run + 1))
done
