#!/usr/bin/env bash
# What a text costs the server's memory while its conversion waits for a voice worker or runs:
# 1, 8 and 32 simultaneous conversions of a 4 MB text of words and of 4 MB of wrapped prose (the
# GPL, whose lines are joined), one of 4 MB of line feeds, 200 of the prose at once (past the
# queue's limits most are refused at once), and eight texts of 17 MB, which are too long and
# refused. Each case gets a server of its own, whose
# anonymous resident memory (RssAnon, the server process alone: the workers hold only a piece of
# text each; the libraries' pages are shared and the same for any text) is sampled while the
# texts are loaded and spoken, against what it was after a short conversion; the server is then
# ended by its pid, since a conversion of 4 MB would run for an hour.
# Goals: a waiting conversion holds at most 3 bytes per byte of its text, a running one 6, so
# that k conversions, r of them running, stay within (6r + 3(k - r)) bytes per byte.
# Usage: bench/server/text_memory_bench.sh [build folder] [seconds per case, 6 unless given]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 2 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
settle=${2:-6}
bench_count "$settle" "the seconds per case"
cases=${BENCH_CASES:-words_1 words_8 words_32 prose_1 prose_8 prose_32 prose_200 feeds_1 refused_8}
for case in $cases; do
  [[ $case =~ ^(words|prose|feeds|refused)_[1-9][0-9]*$ ]] || bench_usage_error "no case $case in BENCH_CASES"
done
work=$(mktemp -d /tmp/quellorn-text-memory-XXXXXX)
pids=()
trap end_named_servers EXIT

mb=$((1 << 20))
# `yes` ends by SIGPIPE once head has enough, which pipefail would count as a failure.
repeat_to() { yes "$1" | head -c "$2" > "$3" || true; }
repeat_to 'The quick brown fox jumps over the lazy dog again and again.' $((4 * mb)) "$work/words.txt"
head -c $((4 * mb)) /dev/zero | tr '\0' '\n' > "$work/feeds.txt"
# The GPL as Debian ships it, hard-wrapped at 72 columns, again and again.
while [ "$(stat -c %s "$work/prose.txt" 2>/dev/null || echo 0)" -lt $((4 * mb)) ]; do
  cat /usr/share/common-licenses/GPL-3 >> "$work/prose.txt"
done
truncate -s $((4 * mb)) "$work/prose.txt"
repeat_to 'Far too long a text for one conversion, and refused while it is read.' $((17 * mb)) \
  "$work/huge.txt"

kb_of() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$2/status"; }

# run_case <name> <text> <conversions>: prints the server's growth in MiB and in bytes per byte
# of text for each conversion, and the bound the goals give.
run_case() {
  local name=$1 text=$2 count=$3 base peak running bytes i
  start_named_server "$name" "$build/bin"
  local port_var=port_$name pid_var=pid_$name
  local port=${!port_var} pid=${!pid_var}
  echo 'A short text first.' > "$work/$name/short.txt"
  curl -sf "http://127.0.0.1:$port/?cmd=convert&textfile=$work/$name/short.txt&format=wav" > /dev/null
  base=$(kb_of RssAnon "$pid")
  for i in $(seq "$count"); do
    curl -s -o /dev/null --max-time "$settle" \
      "http://127.0.0.1:$port/?cmd=convert&textfile=$text&format=wav&outputfile=$work/$name/out/$i.wav" &
  done
  peak=0
  local until=$(( $(date +%s%N) + settle * 1000000000 )) rss
  while [ "$(date +%s%N)" -lt "$until" ]; do
    rss=$(kb_of RssAnon "$pid")
    (( rss > peak )) && peak=$rss
    sleep 0.05
  done
  # Each running conversion has a worker; one alone has them all.
  running=$( (cat /proc/"$pid"/task/*/children 2>/dev/null || true) | wc -w)
  (( running > count )) && running=$count
  bytes=$(stat -c %s "$text")
  kill "$pid"
  wait 2>/dev/null || true
  printf '%-24s %5d %8d %12.1f %14.2f %12.1f\n' "$name" "$count" "$running" \
    "$(echo "($peak - $base) / 1024" | bc -l)" \
    "$(echo "($peak - $base) * 1024 / ($count * $bytes)" | bc -l)" \
    "$(echo "(6 * $running + 3 * ($count - $running)) / $count" | bc -l)"
}

echo "load average at start: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
printf '%-24s %5s %8s %12s %14s %12s\n' case texts running 'growth MiB' 'B per B each' 'goal B per B'
for case in $cases; do
  case $case in
    words_*) run_case "$case" "$work/words.txt" "${case#words_}" ;;
    prose_*) run_case "$case" "$work/prose.txt" "${case#prose_}" ;;
    feeds_*) run_case "$case" "$work/feeds.txt" "${case#feeds_}" ;;
    refused_*) run_case "$case" "$work/huge.txt" "${case#refused_}" ;;
  esac
done
echo "goal column: (6 x running + 3 x waiting) / texts, the bound per text in bytes per byte"
echo "load average at end: $(cut -d' ' -f1 /proc/loadavg)"
