#!/usr/bin/env bash
# Builds the web fuzz target with clang's libFuzzer (address and undefined sanitizers) and runs
# it for a while. Usage: tests/web/fuzz/run_fuzz.sh BUILD_DIR [SECONDS]
# BUILD_DIR is a configured build of the program (for the generated embedded files).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
out="$build/fuzz-web"
mkdir -p "$out/corpus"
# The web library's sources are built here; the slots and audio libraries it uses for clips come
# from the build (not instrumented).
cmake --build "$build" --target tessaret_web tessaret_slots >/dev/null  # generates embedded_files.cpp
sources=("$here/FuzzWebHandler.cpp" "$root/tests/web/FakeHost.cpp" "$build/src/web/embedded_files.cpp")
for f in WebFormat Json WebRequest WebService WebHandler WebFiles WebHost WebClip ClipPlan; do sources+=("$root/src/web/$f.cpp"); done
for f in DateTime Paths Sqlite TVorliskRegExpr; do sources+=("$root/src/base/$f.cpp"); done
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" -I"$root/tests/web" \
  "${sources[@]}" -o "$out/fuzz_web_handler" \
  "$build/src/slots/libtessaret_slots.a" "$build/src/audio/libtessaret_audio.a" \
  "$build/src/audio/libtessaret_audio_engine.a" "$build/src/base/libtessaret_base.a" \
  $(pkg-config --libs libavformat libavcodec libavutil libswresample alsa jack libpulse) \
  -lsqlite3 -lpcre2-8 -lcrypto -lpthread
# Seeds: the paths the service knows.
printf '/ws/slots' > "$out/corpus/slots"
printf '/ws/slot/0/list/2010/5/3\0start=2010-5-3&end=2010-5-10\0\0bytes=0-3' > "$out/corpus/list"
printf '/ws/slot/0/getfile/1\0\0\0bytes=-4' > "$out/corpus/getfile"
printf '/ws/slot/0/weekcalendarevents\0start=2010-5-3&end=2010-5-10' > "$out/corpus/calendar"
printf '/ws/slot/0/clip\0from=2010-05-03T14:10:00&to=2010-05-03T14:20:00' > "$out/corpus/clip"
printf '/ws/slot/0/clip.cue\0from=2010-05-03+14:10:00&to=2010-05-03T15:20:00' > "$out/corpus/cue"
printf '/execute\0command=SLOT+1+STOP\0command=SLOT%%201%%20START\0\0x' > "$out/corpus/execute"
"$out/fuzz_web_handler" -max_total_time="$seconds" -max_len=512 "$out/corpus"
