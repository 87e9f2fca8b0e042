#!/usr/bin/env bash
# Web server benchmark, on 127.0.0.1 only:
#  1. wrk, 64 connections for 30 s, against /ws/slot/0/recording and /ws/slots:
#     requests per second and p99 latency (goal: >= 20000 req/s, p99 < 20 ms);
#  2. a 1 GB recording downloaded from bench_web_server and from nginx serving the same file:
#     throughput of each and the server's peak memory (goal: at least half nginx's speed,
#     memory not growing with the file).
# Usage: bench/web/run_bench.sh [BUILD_DIR]   (default: build); WEB_BENCH_SECONDS (30) and
# WEB_BENCH_THREADS (0: the server's default) change the run. wrk and nginx are installed
# here on demand; they are not build or test dependencies.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
server_bin="$build/bench/bench_web_server"
[ -x "$server_bin" ] || { echo "build bench_web_server first (cmake --build $build --target bench_web_server)" >&2; exit 1; }

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/tessaret-webbench-XXXXXX)
server_pid=""; nginx_conf=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

duration=${WEB_BENCH_SECONDS:-30}
mkdir -p "$work/slot0"
echo "creating a 1 GB recording..."
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/slot0/big.mp3"
# nginx's workers run as an unprivileged user: they must be able to read the file.
chmod a+rx "$work" "$work/slot0" && chmod a+r "$work/slot0/big.mp3"

"$server_bin" --folder "$work" --file big.mp3 --threads "${WEB_BENCH_THREADS:-0}" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/server.out")
[ -n "$port" ] || { echo "bench_web_server did not start" >&2; exit 1; }
echo "bench_web_server on port $port (pid $server_pid)"

for path in /ws/slot/0/recording /ws/slots; do
  echo; echo "== wrk -t2 -c64 -d${duration}s http://127.0.0.1:$port$path"
  wrk -t2 -c64 -d"${duration}s" --latency "http://127.0.0.1:$port$path" | tee "$work/wrk.txt" |
    grep -E 'Requests/sec|99%|Non-2xx|Socket errors|requests in'
done

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }
peak() { awk '/^VmHWM/ {print $2 " kB"}' "/proc/$1/status"; }
echo; echo "== 1 GB download"
echo "server memory before: rss $(rss "$server_pid"), peak $(peak "$server_pid")"
cat "$work/slot0/big.mp3" > /dev/null  # both servers read from the page cache
# speed of a download that must answer 200 with the whole file
fetch() {
  local url=$1 out
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$url")
  set -- $out
  [ "$1" = 200 ] && [ "$2" = $((1024 * 1024 * 1024)) ] || { echo "download of $url failed: $out" >&2; exit 1; }
  echo "$3"
}
tessaret_speed=$(fetch "http://127.0.0.1:$port/ws/slot/0/getfile/1")
echo "tessaret: $(awk -v s="$tessaret_speed" 'BEGIN {printf "%.0f MB/s", s / 1e6}')"
echo "server memory after:  rss $(rss "$server_pid"), peak $(peak "$server_pid")"

nginx_port=$((port + 1))
mkdir -p "$work/nginx"
nginx_conf="$work/nginx/nginx.conf"
cat > "$nginx_conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/slot0;
  }
}
CONF
nginx -c "$nginx_conf"
sleep 0.5
nginx_speed=$(fetch "http://127.0.0.1:$nginx_port/big.mp3")
echo "nginx:    $(awk -v s="$nginx_speed" 'BEGIN {printf "%.0f MB/s", s / 1e6}')"
awk -v a="$tessaret_speed" -v b="$nginx_speed" 'BEGIN {printf "ratio tessaret/nginx: %.2f\n", a / b}'
