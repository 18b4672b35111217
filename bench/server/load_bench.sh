#!/usr/bin/env bash
# Under load, what a conversion costs: four conversions of text_20k.txt to MP3 at once through the
# server of one build against the same through another's (an earlier commit's, say), the rounds
# alternating so that the machine's load hits both alike. Prints, for each, the cores kept busy
# and the CPU seconds (server and voice workers) per conversion; splitting a conversion must not
# make the work dearer (goal: at most 1.05x the other build's CPU seconds, cores busy at least
# 0.9).
#
# Usage: bench/server/load_bench.sh <bin folder> <other bin folder>   (BENCH_ROUNDS, default 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 2 "$@"
[ $# -eq 2 ] || bench_usage_error "two bin folders, please"
this=$(bench_folder "$1" Quellorn)
other=$(bench_folder "$2" Quellorn)
corpus=$(bench_corpus "$top")
rounds=${BENCH_ROUNDS:-3}
bench_count "$rounds" BENCH_ROUNDS

work=$(mktemp -d /tmp/quellorn-load-XXXXXX)
pids=()
# Every process the benchmark started is ended by its own pid.
trap end_named_servers EXIT


start_named_server this "$this"
start_named_server other "$other"
cp "$corpus/text_20k.txt" "$work/text.txt"
voice=$(curl -s "http://127.0.0.1:$port_this/?cmd=listvoice" | tr '|' '\n' |
        grep -nxF "English (Great Britain) - eSpeak NG" | cut -d: -f1 | awk '{ print $1 - 1 }')

# four_at_once <name>: prints "<wall s> <cpu s>".
four_at_once() {
  local name=$1 port pid before start end curls=()
  port=port_$name; pid=pid_$name
  before=$(server_cpu_seconds "${!pid}")
  start=$(date +%s.%N)
  for i in 1 2 3 4; do
    curl -sf "http://127.0.0.1:${!port}/?cmd=convert&textfile=$work/text.txt&outputfile=$work/$name/out/$i.mp3&format=mp3&voiceidx=$voice" > /dev/null &
    curls+=("$!")
  done
  wait "${curls[@]}"
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(echo "$(server_cpu_seconds "${!pid}") - $before" | bc)"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
four_at_once this > /dev/null; four_at_once other > /dev/null  # workers started and warm
: > "$work/this.times"; : > "$work/other.times"
for _ in $(seq "$rounds"); do
  four_at_once this >> "$work/this.times"
  four_at_once other >> "$work/other.times"
done
echo "load average at start: $(cut -d' ' -f1 /proc/loadavg); four conversions of text_20k.txt to MP3 at once, median of $rounds"
for name in this other; do
  wall=$(cut -d' ' -f1 "$work/$name.times" | median)
  cpu=$(cut -d' ' -f2 "$work/$name.times" | median)
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v cores="$(nproc)" 'BEGIN {
    printf "%-6s %6.2f s  cores busy %.2f  %.2f CPU s per conversion\n", n, w, c / (cores * w), c / 4 }'
done
