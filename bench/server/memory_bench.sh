#!/usr/bin/env bash
# Peak memory of a conversion: the resident memory of the server and all its voice workers
# together, sampled every 20 ms while one conversion runs, for a 20 KB text and a 1 MB one (the
# corpus repeated) in every format, side by side in one run. A conversion's memory should not grow
# with its text beyond the text itself: the goal is the 1 MB figure within 64 MB of the 20 KB one.
# Usage: bench/server/memory_bench.sh [build folder] [formats...]   (default: build; all formats)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 6 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
shift $(( $# > 0 ? 1 : 0 ))
formats=("$@")
[ ${#formats[@]} -gt 0 ] || formats=(wav mp3 wma ogg swf)
for format in "${formats[@]}"; do
  [[ $format =~ ^(wav|mp3|wma|ogg|swf)$ ]] || bench_usage_error "no format $format"
done
corpus=$(bench_corpus "$top")

work=$(mktemp -d /tmp/quellorn-memory-XXXXXX)
pids=()
# Every process the benchmark started is ended by its own pid.
trap end_named_servers EXIT

# The server runs from a folder of its own, so that its settings file is the benchmark's; the
# process that listens on the port is checked to be the one started, which is the one sampled.
start_named_server memory "$build/bin"
server_pid=$pid_memory
port=$port_memory
mkdir -p "$work/out"
url="http://127.0.0.1:$port"

cp "$corpus/text_20k.txt" "$work/20k.txt"
: > "$work/1m.txt"
for _ in $(seq 50); do cat "$corpus/text_20k.txt" >> "$work/1m.txt"; done

# Resident kB of the server and every process below it.
tree_rss() {
  local total=0 pid rss
  local pids=("$server_pid")
  local i=0
  while [ $i -lt ${#pids[@]} ]; do
    pid=${pids[$i]}
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do pids+=("$child"); done
    i=$(( i + 1 ))
  done
  for pid in "${pids[@]}"; do
    rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status 2>/dev/null || true)
    total=$(( total + ${rss:-0} ))
  done
  echo "$total"
}

# Runs one conversion and prints its peak in MB and its wall time in seconds.
peak_of() {  # peak_of <text> <format>
  local peak=0 rss start
  start=$(date +%s.%N)
  curl -sf "$url/?cmd=convert&textfile=$work/$1&format=$2&outputfile=$work/out/x.$2" \
    > "$work/answer" &
  local client=$!
  while kill -0 "$client" 2>/dev/null; do
    rss=$(tree_rss)
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.02
  done
  wait "$client" || { echo "the conversion of $1 to $2 failed" >&2; exit 1; }
  [ -s "$work/answer" ] || { echo "the conversion of $1 to $2 answered nothing" >&2; exit 1; }
  printf '%.0f %.1f' "$(echo "$peak / 1024" | bc -l)" "$(echo "$(date +%s.%N) - $start" | bc -l)"
  rm -f "$work/out/x.$2"
}

curl -sf "$url/?cmd=listvoice" > /dev/null  # the first worker starts
echo "load average at start: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
echo "idle: $(( $(tree_rss) / 1024 )) MB (server and workers)"
printf '%-6s %12s %12s %12s %10s %10s\n' format '20 KB MB' '1 MB MB' 'growth MB' '20 KB s' '1 MB s'
for format in "${formats[@]}"; do
  read -r small small_s <<< "$(peak_of 20k.txt "$format")"
  read -r large large_s <<< "$(peak_of 1m.txt "$format")"
  printf '%-6s %12s %12s %12s %10s %10s\n' "$format" "$small" "$large" $(( large - small )) \
    "$small_s" "$large_s"
done
echo "load average at end: $(cut -d' ' -f1 /proc/loadavg)"
