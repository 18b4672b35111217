#!/usr/bin/env bash
# One conversion on every core: the same conversion through a server pinned to one core against
# a server pinned to two (taskset, so the server's voice workers are pinned with it), one
# conversion at a time, the two servers' rounds alternating so that a change in the machine's
# load hits both alike. For each case it prints the median wall time on one and on two cores,
# the speed-up (goal: at least 1.8x), the CPU seconds of the server and its workers for the
# conversion on two cores and how close the two-core time comes to that work spread over both
# (goal: at most 1.15x the CPU seconds / 2).
#
# Usage: bench/server/cores_bench.sh [build folder]   (default: build; BENCH_ROUNDS, default 3;
# BENCH_ONLY=<text> runs only the cases whose label holds it)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 1 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
corpus=$(bench_corpus "$top")
rounds=${BENCH_ROUNDS:-3}
bench_count "$rounds" BENCH_ROUNDS
[ "$(nproc)" -ge 2 ] || { echo "${0##*/}: needs two cores" >&2; exit 1; }

work=$(mktemp -d /tmp/quellorn-cores-XXXXXX)
pids=()
# Every process the benchmark started is ended by its own pid.
trap end_named_servers EXIT


start_named_server one "$build/bin" 0
start_named_server two "$build/bin" 0,1

# The voices by name, from the list the server gives.
voice_index() {
  curl -s "http://127.0.0.1:$port_one/?cmd=listvoice" | tr '|' '\n' | grep -nxF "$1" | cut -d: -f1 |
    awk '{ print $1 - 1 }'
}
espeak=$(voice_index "English (Great Britain) - eSpeak NG")
slt=$(voice_index "Flite slt (US English, female)")

cp "$corpus/text_20k.txt" "$work/text_20k.txt"
for _ in 1 2 3 4; do cat "$corpus/text_1k.txt"; done > "$work/text_4k.txt"

# convert <name> <text> <format> <voice>: prints "<wall s> <cpu s>".
convert() {
  local name=$1 text=$2 format=$3 voice=$4 port pid before after start end
  port=port_$name; pid=pid_$name
  before=$(server_cpu_seconds "${!pid}")
  start=$(date +%s.%N)
  curl -sf "http://127.0.0.1:${!port}/?cmd=convert&textfile=$text&outputfile=$work/$name/out/o.$format&format=$format&voiceidx=$voice" > /dev/null
  end=$(date +%s.%N)
  after=$(server_cpu_seconds "${!pid}")
  echo "$(echo "$end - $start" | bc) $(echo "$after - $before" | bc)"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load average at start: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores; median of $rounds"
printf '%-28s %8s %8s %8s %8s %10s\n' case "1 core s" "2 cores" speed-up "CPU s" "vs CPU/2"
run_case() {
  local label=$1 text=$2 format=$3 voice=$4
  [[ "$label" == *"${BENCH_ONLY:-}"* ]] || return 0
  convert one "$text" "$format" "$voice" > /dev/null  # workers started and warm
  convert two "$text" "$format" "$voice" > /dev/null
  : > "$work/one.times"; : > "$work/two.times"
  for _ in $(seq "$rounds"); do
    convert one "$text" "$format" "$voice" >> "$work/one.times"
    convert two "$text" "$format" "$voice" >> "$work/two.times"
  done
  local one two cpu
  one=$(cut -d' ' -f1 "$work/one.times" | median)
  two=$(cut -d' ' -f1 "$work/two.times" | median)
  cpu=$(cut -d' ' -f2 "$work/two.times" | median)
  awk -v l="$label" -v a="$one" -v b="$two" -v c="$cpu" 'BEGIN {
    s = a / b; r = b / (c / 2)
    printf "%-28s %8.2f %8.2f %7.2fx %8.2f %9.2fx%s\n", l, a, b, s, c, r,
      (s >= 1.8 && r <= 1.15) ? "" : "  (goal: 1.8x, 1.15x)" }'
}
for format in wav mp3 wma ogg swf; do
  run_case "text_20k eSpeak NG $format" "$work/text_20k.txt" "$format" "$espeak"
done
run_case "text_1k x4 Flite slt wav" "$work/text_4k.txt" wav "$slt"
run_case "text_20k voice 0 wav" "$work/text_20k.txt" wav 0
run_case "text_20k voice 0 mp3" "$work/text_20k.txt" mp3 0
echo "load average at end: $(cut -d' ' -f1 /proc/loadavg)"
