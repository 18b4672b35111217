#!/usr/bin/env bash
# The server's own CPU time per "listvoice" request, for two builds side by side: both servers
# run at once, and wrk loads them in turn, round after round, so that both meet the same load
# from other work. CPU time per request (user + system, from /proc) moves far less with a busy
# machine than requests per second do, so it shows what a change of flags or code costs.
# Usage: bench/server/listing_cpu_ab.sh <build folder A> <build folder B>
# BENCH_ROUNDS (default 5), BENCH_SECONDS per run (default 4), BENCH_CLIENTS (default 8).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 2 "$@"
[ $# -eq 2 ] || bench_usage_error "two build folders, please"
builds=("$(bench_folder "$1" bin/Quellorn)" "$(bench_folder "$2" bin/Quellorn)")
rounds=${BENCH_ROUNDS:-5}
seconds=${BENCH_SECONDS:-4}
clients=${BENCH_CLIENTS:-8}
bench_count "$rounds" BENCH_ROUNDS
bench_count "$seconds" BENCH_SECONDS
bench_count "$clients" BENCH_CLIENTS

work=$(mktemp -d /tmp/quellorn-ab-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server <index>: the build's server from a folder of its own, so its settings are ours.
start_server() {
  local folder=$work/$1 port
  mkdir -p "$folder/out"
  cp "${builds[$1]}/bin/Quellorn" "${builds[$1]}/bin/quellorn-voice" "$folder/"
  port=$(free_port)
  printf '[Common]\r\nPort=%s\r\nIISRoot=%s\r\n' "$port" "$folder/out" > "$folder/strings.ini"
  start_in_folder "$1" "$folder" "$port"
}

# CPU ticks of a process and all the threads it has had: utime + stime of /proc/<pid>/stat.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

ports=()
start_server 0
start_server 1
tick_hz=$(getconf CLK_TCK)
declare -a total_ticks=(0 0) total_requests=(0 0)
echo "load average at the start: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
for round in $(seq "$rounds"); do
  for index in 0 1; do
    before=$(ticks "${pids[$index]}")
    requests=$(wrk -t2 -c"$clients" -d"${seconds}s" "http://127.0.0.1:${ports[$index]}/?cmd=listvoice" |
               awk '/requests in/ {print $1}')
    used=$(( $(ticks "${pids[$index]}") - before ))
    total_ticks[$index]=$(( total_ticks[index] + used ))
    total_requests[$index]=$(( total_requests[index] + requests ))
    printf 'round %d  %-40s %7d requests  %6.1f us CPU each\n' "$round" "${builds[$index]}" \
      "$requests" "$(echo "$used * 1000000 / $tick_hz / $requests" | bc -l)"
  done
done
echo "load average at the end: $(cut -d' ' -f1 /proc/loadavg)"
for index in 0 1; do
  printf 'all rounds  %-40s %6.1f us CPU per request, %.0f requests/s\n' "${builds[$index]}" \
    "$(echo "${total_ticks[$index]} * 1000000 / $tick_hz / ${total_requests[$index]}" | bc -l)" \
    "$(echo "${total_requests[$index]} / ($rounds * $seconds)" | bc -l)"
done
