#!/usr/bin/env bash
# What the operator's view costs: a build without it ("off") against this one with its log on
# standard error and its metrics on and scraped every second ("on"), both servers running at
# once and loaded in turn, round after round. Prints listings a second, one short conversion's
# time, and, under a flood of refused requests (an unknown method), the server's CPU time per
# refused connection and the summary lines the log got a second.
# Usage: bench/server/operator_view_bench.sh <build folder off> <build folder on>
# BENCH_ROUNDS (default 3), BENCH_SECONDS per run (default 3), BENCH_CLIENTS (default 8),
# BENCH_CONVERSIONS per round (default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-3}
clients=${BENCH_CLIENTS:-8}
conversions=${BENCH_CONVERSIONS:-20}
bench_arguments 2 "$@"
[ $# -eq 2 ] || bench_usage_error "two build folders, please (the one without the view, then this one)"
builds=("$(bench_folder "$1" bin/Quellorn)" "$(bench_folder "$2" bin/Quellorn)")
bench_count "$rounds" BENCH_ROUNDS
bench_count "$seconds" BENCH_SECONDS
bench_count "$clients" BENCH_CLIENTS
bench_count "$conversions" BENCH_CONVERSIONS
names=(off on)

work=$(mktemp -d /tmp/quellorn-operator-bench-XXXXXX)
pids=()
scraper=
cleanup() {
  local pid
  [ -n "$scraper" ] && kill "$scraper" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  local folder=$work/$1 port metrics
  mkdir -p "$folder/out"
  cp "${builds[$1]}/bin/Quellorn" "${builds[$1]}/bin/quellorn-voice" "$folder/"
  port=$(free_port)
  printf '[Common]\r\nPort=%s\r\nIISRoot=%s/\r\nFormatIdx=1\r\n' "$port" "$folder/out" \
    > "$folder/strings.ini"
  if [ "$1" = 1 ]; then
    metrics=$(free_port)
    printf '[Metrics]\r\nPort=%s\r\n' "$metrics" >> "$folder/strings.ini"
    metrics_port=$metrics
  fi
  echo "Hello, this is a short text." > "$folder/hello.txt"
  start_in_folder "$1" "$folder" "$port"
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

ports=()
metrics_port=
start_server 0
start_server 1
must_listen "$metrics_port"
# Scraped as a Prometheus server would, every second.
( while :; do curl -s "http://127.0.0.1:$metrics_port/metrics" > /dev/null; sleep 1; done ) &
scraper=$!
tick_hz=$(getconf CLK_TCK)
# wrk sends only methods it knows: the flood is a few threads that each connect, send a request
# of an unknown method and wait for the server to close, as fast as they can.
cat > "$work/flood.py" <<'PY'
import socket, sys, threading, time
port, seconds, clients = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
end = time.monotonic() + seconds
counts = [0] * clients
def flood(i):
    while time.monotonic() < end:
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"FOO / HTTP/1.0\r\n\r\n")
            s.recv(1)
        counts[i] += 1
threads = [threading.Thread(target=flood, args=(i,)) for i in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print(sum(counts))
PY
declare -a listings=(0 0) convert_ms=(0 0) flood_ticks=(0 0) flood_requests=(0 0)
echo "load average at the start: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
for round in $(seq "$rounds"); do
  for index in 0 1; do
    url="http://127.0.0.1:${ports[$index]}/?"
    n=$(wrk -t2 -c"$clients" -d"${seconds}s" "${url}cmd=listvoice" | awk '/requests in/ {print $1}')
    listings[$index]=$(( listings[index] + n ))
    start=$(date +%s%N)
    for i in $(seq "$conversions"); do
      curl -sf "${url}cmd=convert&textfile=hello.txt&outputfile=$work/$index/out/$i.mp3" > /dev/null
    done
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    convert_ms[$index]=$(( convert_ms[index] + ms ))
    before=$(ticks "${pids[$index]}")
    lines_before=$(grep -c "refused connections" "$work/$index/server.log" || true)
    flood=$(python3 "$work/flood.py" "${ports[$index]}" "$seconds" "$clients")
    flood_ticks[$index]=$(( flood_ticks[index] + $(ticks "${pids[$index]}") - before ))
    flood_requests[$index]=$(( flood_requests[index] + flood ))
    lines=$(( $(grep -c "refused connections" "$work/$index/server.log" || true) - lines_before ))
    printf 'round %d %-3s %7.0f listings/s  %6.1f ms a conversion  flood %7d refused, %4.1f us CPU each, %d summary lines in %d s\n' \
      "$round" "${names[$index]}" "$(echo "$n / $seconds" | bc -l)" \
      "$(echo "$ms / $conversions" | bc -l)" "$flood" \
      "$(echo "($(ticks "${pids[$index]}") - $before) * 1000000 / $tick_hz / ($flood + 1)" | bc -l)" \
      "$lines" "$seconds"
  done
done
echo
for index in 0 1; do
  printf '%-3s %7.0f listings/s  %6.1f ms a conversion  %5.2f us CPU a refused request\n' \
    "${names[$index]}" "$(echo "${listings[$index]} / ($rounds * $seconds)" | bc -l)" \
    "$(echo "${convert_ms[$index]} / ($rounds * $conversions)" | bc -l)" \
    "$(echo "${flood_ticks[$index]} * 1000000 / $tick_hz / (${flood_requests[$index]} + 1)" | bc -l)"
done
printf 'on/off: listings a second %.3f, conversion time %.3f, CPU a refused request %.3f\n' \
  "$(echo "${listings[1]} / ${listings[0]}" | bc -l)" \
  "$(echo "${convert_ms[1]} / ${convert_ms[0]}" | bc -l)" \
  "$(echo "(${flood_ticks[1]} / (${flood_requests[1]} + 1)) / (${flood_ticks[0]} / (${flood_requests[0]} + 1))" | bc -l)"
