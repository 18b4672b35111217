#!/usr/bin/env bash
# What a large pronunciation lexicon costs each voice worker in memory: two servers side by side
# in one run, one without lexicons and one with a folder of N lexemes (1,000,000 unless given;
# half aliases, half IPA phonemes, one grapheme each, in files of 125,000 lexemes, each well
# within 16 MiB). Each server converts a short text that says a few of the lexicon's words with
# four conversions at once, so that several workers run; then the resident memory (Rss) and the
# proportional share (Pss, what a page mapped by several processes costs each) of every
# quellorn-voice process and of the server are read from /proc/<pid>/smaps_rollup. Then the same
# after a conversion of the 20 KB corpus text, whose every word is looked up. Prints the
# figures of each server, the difference per worker, and the size of the table the workers share.
# Goal: at most 20 MB more per worker for a million lexemes.
# Usage: bench/server/lexicon_memory_bench.sh [build folder] [lexemes, 1000000 unless given]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 2 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
lexemes=${2:-1000000}
bench_count "$lexemes" "the lexemes"
corpus=$(bench_corpus "$top")

work=$(mktemp -d /tmp/quellorn-lexicon-memory-XXXXXX)
pids=()
ports=()
# Every server the benchmark started is ended by its own pid.
trap end_named_servers EXIT

# lexicons <folder>: the N lexemes in files of 125,000.
lexicons() {
  awk -v n="$lexemes" -v folder="$1" 'BEGIN {
    per_file = 125000
    for (i = 0; i < n; i++) {
      if (i % per_file == 0) {
        if (file != "") { print "</lexicon>" > file; close(file) }
        file = sprintf("%s/part%03d.pls", folder, i / per_file)
        print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" > file
        print "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\" alphabet=\"ipa\" xml:lang=\"en\">" > file
      }
      if (i % 2) {
        printf "<lexeme><grapheme>q%d</grapheme><alias>a%d</alias></lexeme>\n", i, i > file
      } else {
        printf "<lexeme><grapheme>q%d</grapheme><phoneme>təˈmɑːtoʊ</phoneme></lexeme>\n", i > file
      }
    }
    print "</lexicon>" > file
  }'
}

# server <index> <name> <with lexicons: 0 or 1>
server() {
  local index=$1 folder="$work/$2" port
  mkdir -p "$folder/out" "$folder/lexicons"
  cp "$build/bin/Quellorn" "$build/bin/quellorn-voice" "$folder/"
  port=$(free_port)
  printf '[Common]\r\nPort=%s\r\nIISRoot=%s\r\n' "$port" "$folder/out" > "$folder/strings.ini"
  if [ "$3" = 1 ]; then
    printf '[Lexicon]\r\nFolder=lexicons\r\n' >> "$folder/strings.ini"
    lexicons "$folder/lexicons"
  fi
  printf 'Say q1 and q2, then q%d, and q%d twice: q%d.\n' $((lexemes - 1)) $((lexemes / 2)) \
    $((lexemes / 2)) > "$folder/text.txt"
  cp "$corpus/text_20k.txt" "$folder/"
  started=$(date +%s.%N)
  # start_in_folder, with the minutes that reading a million lexemes may take.
  (cd "$folder" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Quellorn \
     2>"$folder/server.log") &
  pids[$index]=$!
  ports[$index]=$port
  must_listen "$port" 3000
  curl -sf "http://127.0.0.1:$port/?cmd=listvoice" > /dev/null
  started=$(echo "$(date +%s.%N) - $started" | bc -l)
}

# rollup <pid> <field>: kB of a field of the process's smaps_rollup.
rollup() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/smaps_rollup"; }

# measure <index> <name> <text> <conversions>: that many conversions at once, then the figures of
# the server and its workers.
measure() {
  local index=$1 name=$2 text=$3 port=${ports[$1]} server=${pids[$1]} i workers rss=0 pss=0 count=0
  local clients=()
  for i in $(seq "$4"); do
    curl -sS "http://127.0.0.1:$port/?cmd=convert&textfile=$text&format=wav&voiceidx=$((i % 2))&outputfile=$work/$name/out/$i.${text%.txt}.wav" \
      > "$work/$name/answer$i" &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  for i in $(seq "$4"); do
    [[ $(cat "$work/$name/answer$i") == *.wav ]] ||
      { echo "a conversion of $name failed: $(cat "$work/$name/answer$i")" >&2; exit 1; }
  done
  workers=$(cat /proc/"$server"/task/*/children)
  for i in $workers; do
    rss=$((rss + $(rollup "$i" Rss)))
    pss=$((pss + $(rollup "$i" Pss)))
    count=$((count + 1))
  done
  printf '%-20s %8d %14.1f %14.1f %14.1f %14.1f\n' "$name,${text%.txt}" "$count" \
    "$(echo "$rss / $count / 1024" | bc -l)" "$(echo "$pss / $count / 1024" | bc -l)" \
    "$(echo "$(rollup "$server" Rss) / 1024" | bc -l)" "$(echo "$(rollup "$server" Pss) / 1024" | bc -l)"
}

server 0 plain 0
server 1 lexicons 1
grep -q "in use: .*, $lexemes lexemes" "$work/lexicons/server.log" ||
  { echo "the lexicon server did not take the lexicons:" >&2; cat "$work/lexicons/server.log" >&2; exit 1; }
echo "lexemes: $lexemes in $(ls "$work/lexicons/lexicons" | wc -l) files of $(du -sm "$work/lexicons/lexicons" | cut -f1) MB;" \
  "the server started in $(printf '%.1f' "$started") s"
echo "load average at start: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
table=$(for fd in /proc/"${pids[1]}"/fd/*; do
  if [[ $(readlink "$fd") == /memfd:quellorn-lexicons* ]]; then stat -L -c %s "$fd"; fi
done | head -1)
echo "the table the workers share: $(( ${table:-0} / 1000000 )) MB"
printf '%-20s %8s %14s %14s %14s %14s\n' server,text workers 'worker Rss MB' 'worker Pss MB' \
  'server Rss MB' 'server Pss MB'
for text in text.txt text_20k.txt; do
  # The short text four times at once, so that several workers run; the long one is spoken by
  # several anyway, in pieces.
  conversions=$([ "$text" = text.txt ] && echo 4 || echo 1)
  measure 0 plain "$text" "$conversions" | tee "$work/plain.line"
  measure 1 lexicons "$text" "$conversions" | tee "$work/lexicons.line"
  read -r _ _ plain_rss plain_pss _ < "$work/plain.line"
  read -r _ _ lexicon_rss lexicon_pss _ < "$work/lexicons.line"
  printf 'more per worker with the lexicons after %s: Rss %.1f MB, Pss %.1f MB\n' "$text" \
    "$(echo "$lexicon_rss - $plain_rss" | bc -l)" "$(echo "$lexicon_pss - $plain_pss" | bc -l)"
done
