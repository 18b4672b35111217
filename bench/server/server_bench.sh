#!/usr/bin/env bash
# Figures for the whole server, each as a ratio measured in the same run so that a busy machine
# still gives a stable answer:
#   1. "listvoice" requests per second and the 99th-percentile latency with 1, 8 and 64 clients,
#      against nginx serving a static file of the same size with keep-alive off (wrk for both;
#      the median of BENCH_ROUNDS runs each, default 3, ours and nginx's alternating);
#      then the server's resident memory before and after 64 clients for BENCH_FLOOD_SECONDS
#      (default 30), and while a 1 GiB request body arrives;
#   2. conversion of a 20 KB text through the server for each format, against the engine's own
#      work on the same text called directly (bench/engine's direct mode);
#   3. two, four and eight simultaneous conversions against the same work one at a time.
# Usage: bench/server/server_bench.sh [build folder]   (default: build; needs wrk and nginx, which
# scripts/setup.sh installs)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 1 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
corpus=$(bench_corpus "$top")
duration=${BENCH_SECONDS:-5}
flood=${BENCH_FLOOD_SECONDS:-30}
rounds=${BENCH_ROUNDS:-3}
bench_count "$duration" BENCH_SECONDS
bench_count "$flood" BENCH_FLOOD_SECONDS
bench_count "$rounds" BENCH_ROUNDS

work=$(mktemp -d /tmp/quellorn-bench-XXXXXX)
# Every process the benchmark started is ended by its own pid.
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


# The server runs from a folder of its own, so its settings file is the benchmark's.
cp "$build"/bin/Quellorn "$build"/bin/quellorn-voice "$work"/
port=$(free_port)
printf '[Common]\r\nPort=%s\r\nIISRoot=%s\r\nFormatIdx=1\r\n' "$port" "$work/out" > "$work/strings.ini"
mkdir -p "$work/out"
# exec: the pid that $! gives is the server's own, not that of a subshell around it.
(cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Quellorn 2>"$work/server.log") &
server_pid=$!
must_listen "$port"
[ "$(readlink "/proc/$server_pid/exe")" = "$work/Quellorn" ] || { echo "pid $server_pid is not the server" >&2; exit 1; }
url="http://127.0.0.1:$port"
resident_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
load() { cut -d' ' -f1 /proc/loadavg; }
# SYNs dropped because a listen queue was full, machine-wide (TcpExt ListenOverflows).
overflows() { awk '/^TcpExt:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") c = i; n = 1 } else print $c }' /proc/net/netstat; }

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
must_listen "$nginx_port"

# run_wrk <connections> <url>: requests per second and the 99th percentile in milliseconds.
run_wrk() {
  local threads=$(( $1 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$1" -d"${duration}s" --latency "$2" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; f = 1; if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
                  sub(/[a-z]+$/, "", v); p99 = v * f }
    END { print rps, p99 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "listvoice body: $(wc -c < "$work/voices.html") bytes; $rounds rounds of ${duration} s per figure, ours and nginx's alternating, medians shown"
echo "load average at the start: $(load) on $(nproc) cores"
printf '%-8s %12s %12s %7s %13s %13s %10s\n' clients Quellorn/s nginx/s ratio 'p99 ours ms' 'p99 nginx ms' overflows
for clients in 1 8 64; do
  : > "$work/ours" && : > "$work/theirs"
  overflowed=0
  for _ in $(seq "$rounds"); do
    before=$(overflows)
    run_wrk "$clients" "$url/?cmd=listvoice" >> "$work/ours"
    overflowed=$(( overflowed + $(overflows) - before ))
    run_wrk "$clients" "http://127.0.0.1:$nginx_port/voices.html" >> "$work/theirs"
  done
  ours=$(cut -d' ' -f1 "$work/ours" | median); ours_p99=$(cut -d' ' -f2 "$work/ours" | median)
  theirs=$(cut -d' ' -f1 "$work/theirs" | median); theirs_p99=$(cut -d' ' -f2 "$work/theirs" | median)
  printf '%-8s %12.0f %12.0f %7.2f %13.1f %13.1f %10s\n' "$clients" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)" "$ours_p99" "$theirs_p99" "$overflowed"
done
echo "(overflows: listen-queue overflows on the machine during our runs, each a client's SYN retried after 1 s)"
echo "load average after the listings: $(load)"

# Memory: a flood of listings must leave nothing behind once the clients stop and the connection
# threads have ended (they wait 2 s for more), and a body is not kept while it arrives.
idle_kb=$(resident_kb)
read -r flood_rps flood_p99 < <(duration=$flood run_wrk 64 "$url/?cmd=listvoice")
right_after_kb=$(resident_kb)
sleep 3
settled_kb=$(resident_kb)
printf '\nresident memory, 64 clients for %s s (%.0f/s): before %s kB, right after %s kB, 3 s later %s kB (%+d kB)\n' \
  "$flood" "$flood_rps" "$idle_kb" "$right_after_kb" "$settled_kb" $(( settled_kb - idle_kb ))

body_bytes=$(( 1 << 30 ))
idle_kb=$(resident_kb)
peak_file=$work/peak_kb
( peak=0; while [ ! -f "$work/body_sent" ]; do now=$(resident_kb); [ "$now" -gt "$peak" ] && peak=$now; echo "$peak" > "$peak_file"; sleep 0.1; done ) &
sampler_pid=$!
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /?cmd=listvoice HTTP/1.1\r\nContent-Length: %s\r\n\r\n' "$body_bytes" >&3
head -c "$body_bytes" /dev/zero >&3 || true  # a server that closes early ends the write
answer_bytes=$(cat <&3 | wc -c)
exec 3>&-
touch "$work/body_sent"
wait "$sampler_pid"
printf 'resident memory while a 1 GiB body arrives: idle %s kB, at most %s kB (%+d kB); answer %s bytes\n' \
  "$idle_kb" "$(cat "$peak_file")" $(( $(cat "$peak_file") - idle_kb )) "$answer_bytes"
echo "load average at the end of part 1: $(load)"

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
