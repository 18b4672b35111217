#!/usr/bin/env bash
# Conversions per second through nginx (the README's recipe, packaging/nginx): two Quellorn
# servers, each pinned to a core of its own with taskset, against one server pinned to one core.
# Both figures come from one run, in alternating rounds with the same clients, so that the load
# of a shared machine falls on both alike; the load average is printed before and after.
# The voice workers a server starts inherit its core.
#
# Usage: bench/cluster/cluster_bench.sh [build folder]     (default: build)
#   BENCH_SECONDS per round (10), BENCH_ROUNDS rounds of each (3), BENCH_CLIENTS (8),
#   BENCH_FORMAT (mp3), BENCH_TEXT (text_1k.txt of the corpus)
# Ports 18330-18333 on 127.0.0.1; needs nginx and wrk (scripts/setup.sh installs them).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 1 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
corpus=$(bench_corpus "$top")
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
clients=${BENCH_CLIENTS:-8}
format=${BENCH_FORMAT:-mp3}
text=${BENCH_TEXT:-$corpus/text_1k.txt}
bench_count "$seconds" BENCH_SECONDS
bench_count "$rounds" BENCH_ROUNDS
bench_count "$clients" BENCH_CLIENTS
[[ $format =~ ^(wav|mp3|wma|ogg|swf)$ ]] || bench_usage_error "no format $format in BENCH_FORMAT"
[ -r "$text" ] || bench_usage_error "no text file $text to read"
declare -A port=([one]=18330 [two]=18331 [a]=18332 [b]=18333) pid=() rate=() share=() per=()

work=$(mktemp -d /tmp/quellorn-cluster-bench-XXXXXX)
cleanup() {
  local name
  for name in "${!pid[@]}"; do kill "${pid[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT


start_server() {  # start_server <name> <core>
  local name=$1 folder=$work/$1
  mkdir -p "$folder"
  cp "$build/bin/Quellorn" "$build/bin/quellorn-voice" "$folder/"
  printf '[Common]\r\nPort=%s\r\nIISRoot=%s/\r\nFormatIdx=1\r\n' "${port[$name]}" "$work/out" \
    > "$folder/strings.ini"
  (cd "$folder" && exec taskset -c "$2" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
     ./Quellorn 2>"$work/$name.log") &
  pid[$name]=$!
  must_listen "${port[$name]}" 300
  [ "$(listener_of "${port[$name]}")" = "${pid[$name]}" ] ||
    { echo "cluster_bench: port ${port[$name]} is not served by server $name" >&2; exit 1; }
}

# nginx with the recipe, its upstream cut down to the servers named.
start_nginx() {  # start_nginx <name> <server ports...>
  local name=$1 folder=$work/nginx-$1
  shift
  mkdir -p "$folder"
  local servers="" p
  for p in "$@"; do servers+="    server 127.0.0.1:$p max_fails=1 fail_timeout=10s;\n"; done
  sed -e '/server 192\.0\.2\.12:8080/d' -e "s/    server 192\.0\.2\.11:8080.*/$servers/" \
      -e "s/listen 80;/listen 127.0.0.1:${port[$name]};/" \
      "$top/packaging/nginx/quellorn-cluster.conf" > "$folder/cluster.conf"
  cat > "$folder/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $folder/nginx.pid;
error_log $folder/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $folder;
  proxy_temp_path $folder;
  include $folder/cluster.conf;
}
CONF
  nginx -c "$folder/nginx.conf" -e "$folder/error.log" &
  pid[nginx-$name]=$!
  must_listen "${port[$name]}" 300
}

# CPU seconds of a server and its voice workers so far.
cpu_seconds() {
  local p total=0 ticks
  ticks=$(getconf CLK_TCK)
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0) ))
  done
  echo "scale=2; $total / $ticks" | bc
}

# Quellorn answers a failed conversion with status 200 and an empty body: count those apart.
cat > "$work/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) failed = 0 end
function response(status, headers, body)
  if status ~= 200 or body == nil or #body == 0 then failed = failed + 1 end
end
function done(summary, latency, requests)
  local failed = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.timeout
  for _, thread in ipairs(threads) do failed = failed + thread:get("failed") end
  io.write(string.format("result %d %d %.3f\n", summary.requests, failed, summary.duration / 1e6))
end
LUA

round() {  # round <name>: prints "<conversions> <failed> <seconds>"
  wrk -t2 -c"$clients" -d"${seconds}s" --timeout 120s -s "$work/count.lua" \
    "http://127.0.0.1:${port[$1]}/?cmd=convert&textfile=$work/text.txt&format=$format&outputfile=$work/out/$1.$format" |
    awk '/^result/ {print $2, $3, $4}'
}

mkdir -p "$work/out"
cp "$text" "$work/text.txt"
read -r load_start _ < /proc/loadavg
start_server a 0
start_server b 1
start_nginx one "${port[a]}"
start_nginx two "${port[a]}" "${port[b]}"
# A first conversion on each server starts its voice workers.
for name in a b; do
  curl -sf "http://127.0.0.1:${port[$name]}/?cmd=convert&textfile=$work/text.txt&format=$format&outputfile=$work/out/warm.$format" > /dev/null
done

echo "load average at start: $load_start on $(nproc) cores"
echo "$(basename "$text") ($(wc -c < "$text") bytes) to $format, $clients clients, ${seconds} s rounds"
printf '%-6s %-22s %14s %8s %12s %14s\n' round servers conversions/s failed "cores used" "CPU s / conv."
declare -A done_=([one]=0 [two]=0) time_=([one]=0 [two]=0) failed_=([one]=0 [two]=0) cpu_=([one]=0 [two]=0)
for r in $(seq "$rounds"); do
  for name in one two; do
    before=$(echo "$(cpu_seconds "${pid[a]}") + $(cpu_seconds "${pid[b]}")" | bc)
    read -r n failed t < <(round "$name")
    cpu=$(echo "$(cpu_seconds "${pid[a]}") + $(cpu_seconds "${pid[b]}") - $before" | bc)
    ok=$(( n - failed ))
    done_[$name]=$(( ${done_[$name]} + ok ))
    failed_[$name]=$(( ${failed_[$name]} + failed ))
    time_[$name]=$(echo "${time_[$name]} + $t" | bc)
    cpu_[$name]=$(echo "${cpu_[$name]} + $cpu" | bc)
    label=$([ "$name" = one ] && echo "one (core 0)" || echo "two (cores 0, 1)")
    printf '%-6s %-22s %14.2f %8d %12.2f %14.3f\n' "$r" "$label" "$(echo "$ok / $t" | bc -l)" \
      "$failed" "$(echo "$cpu / $t" | bc -l)" "$(echo "$cpu / ($ok + ($ok == 0))" | bc -l)"
  done
done
read -r load_end _ < /proc/loadavg
echo
for name in one two; do
  rate[$name]=$(echo "${done_[$name]} / ${time_[$name]}" | bc -l)
  share[$name]=$(echo "${cpu_[$name]} / ${time_[$name]}" | bc -l)
  per[$name]=$(echo "${cpu_[$name]} / ${done_[$name]}" | bc -l)
done
printf 'one server:  %6.2f conversions/s on %.2f cores, %.3f CPU s each\n' "${rate[one]}" "${share[one]}" "${per[one]}"
printf 'two servers: %6.2f conversions/s on %.2f cores, %.3f CPU s each\n' "${rate[two]}" "${share[two]}" "${per[two]}"
printf 'two against one: %.2fx (goal: 1.8x); CPU per conversion %.2fx\n' \
  "$(echo "${rate[two]} / ${rate[one]}" | bc -l)" "$(echo "${per[two]} / ${per[one]}" | bc -l)"
echo "failed conversions: one ${failed_[one]}, two ${failed_[two]}"
echo "load average at end: $load_end"
