#!/usr/bin/env bash
# Figures for the whole server, each as a ratio measured in the same run so that a busy machine
# still gives a stable answer:
#   1. "listvoice" requests per second with 1, 8 and 64 clients, against nginx serving a static
#      file of the same size with keep-alive off (wrk for both);
#   2. conversion of a 20 KB text through the server for each format, against the engine's own
#      work on the same text called directly (bench/engine's direct mode);
#   3. two, four and eight simultaneous conversions against the same work one at a time.
# Usage: bench/server/server_bench.sh [build folder]   (default: build; needs wrk and nginx, which
# scripts/setup.sh installs)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
corpus=$top/../shared/corpus
[ -d "$corpus" ] || corpus=$top/bench/corpus
duration=${BENCH_SECONDS:-5}

work=$(mktemp -d /tmp/quellorn-bench-XXXXXX)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # a port nobody answers on
  local port
  while :; do
    port=$(( 20000 + RANDOM % 40000 ))
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null || { echo "$port"; return; }
  done
}
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return; sleep 0.1; done; echo "port $1 never opened" >&2; exit 1; }

# The server runs from a folder of its own, so its settings file is the benchmark's.
cp "$build"/bin/Quellorn "$build"/bin/quellorn-voice "$work"/
port=$(free_port)
printf '[Common]\r\nPort=%s\r\nIISRoot=%s\r\nFormatIdx=1\r\n' "$port" "$work/out" > "$work/strings.ini"
mkdir -p "$work/out"
(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Quellorn 2>"$work/server.log") &
server_pid=$!
wait_port "$port"
url="http://127.0.0.1:$port"

# --- 1. listvoice against nginx ------------------------------------------------------------------
curl -s "$url/?cmd=listvoice" > "$work/voices.html"
nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx-temp"
cp "$work/voices.html" "$work/www/voices.html"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx-temp;
  proxy_temp_path $work/nginx-temp;
  fastcgi_temp_path $work/nginx-temp;
  uwsgi_temp_path $work/nginx-temp;
  scgi_temp_path $work/nginx-temp;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf"
wait_port "$nginx_port"

rps() {  # rps <connections> <url>
  local threads=$(( $1 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$1" -d"${duration}s" "$2" 2>/dev/null | awk '/Requests\/sec/ {print $2}'
}
echo "listvoice body: $(wc -c < "$work/voices.html") bytes; ${duration} s per run"
printf '%-8s %14s %14s %8s\n' clients Quellorn/s nginx/s ratio
for clients in 1 8 64; do
  ours=$(rps "$clients" "$url/?cmd=listvoice")
  theirs=$(rps "$clients" "http://127.0.0.1:$nginx_port/voices.html")
  printf '%-8s %14.0f %14.0f %8.2f\n' "$clients" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
done

# --- 2. a 20 KB text through the server against the engine called directly -----------------------
text=$corpus/text_20k.txt
cp "$text" "$work/text.txt"
seconds() { local start end; start=$(date +%s.%N); "$@" > /dev/null; end=$(date +%s.%N); echo "$end - $start" | bc -l; }
convert() { curl -sf "$url/?cmd=convert&textfile=$work/text.txt&format=$1&outputfile=$work/out/t.$1" > /dev/null; }
direct=$build/bench/engine_direct
echo
if [ -x "$direct" ]; then
  printf '%-6s %12s %12s %8s\n' format server/s direct/s ratio
  for format in wav mp3 wma ogg swf; do
    through=$(seconds convert "$format")
    own=$(seconds "$direct" "$text" "$format" "$work/out/d.$format")
    printf '%-6s %12.2f %12.2f %8.2f\n' "$format" "$through" "$own" "$(echo "$through / $own" | bc -l)"
  done
else
  echo "(no $direct: the direct comparison is skipped)"
  for format in wav mp3 wma ogg swf; do
    printf '%-6s %8.2f s through the server\n' "$format" "$(seconds convert "$format")"
  done
fi

# --- 3. simultaneous conversions against one at a time -------------------------------------------
cp "$corpus/text_1k.txt" "$work/short.txt"
one() { curl -sf "$url/?cmd=convert&textfile=$work/short.txt&format=mp3&outputfile=$work/out/p$1.mp3" > /dev/null; }
sequential() { for i in $(seq "$1"); do one "$i"; done; }
parallel() { for i in $(seq "$1"); do one "$i" & done; wait; }
echo
printf '%-12s %12s %12s %10s\n' conversions together/s apart/s speed-up
for n in 2 4 8; do
  apart=$(seconds sequential "$n")
  together=$(seconds parallel "$n")
  printf '%-12s %12.2f %12.2f %10.2f\n' "$n" "$together" "$apart" "$(echo "$apart / $together" | bc -l)"
done
