#!/usr/bin/env bash
# docs/read_along.html in a real headless Chromium: the built server speaks a short text with
# eSpeak NG's American voice to MP3 with its marks, a static server on the loopback serves the
# page, the audio and its captions, and the page, opened at a time taken from the marks, must
# mark the word heard then: 10 ms into the third word, 10 ms before it (still the second), and a
# word of the second sentence (its own cue).
#
# Usage: tests/docs/read_along_test.sh <bin folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
usage="usage: tests/docs/read_along_test.sh <bin folder>"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
[ $# -eq 1 ] || usage_error "no bin folder given (the folder of the built Quellorn, build/bin)"
bin=$(usage_folder "$1" "bin folder")
. "$top/scripts/server_process.sh"

fail() { echo "read_along_test: FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/quellorn-read-along-XXXXXX)
pids=()
trap end_named_servers EXIT

start_named_server speech "$bin"
out=$work/speech/out
voice=$(curl -sf "http://127.0.0.1:$port_speech/?cmd=listvoice" | tr '|' '\n' |
        grep -nx 'English (America) - eSpeak NG' | cut -d: -f1) || fail "no eSpeak NG en-us voice"
echo 'Seven purple lanterns glowed above the quiet harbour. The boats came home at dusk.' \
  > "$work/text.txt"
answer=$(curl -sf "http://127.0.0.1:$port_speech/?textfile=$work/text.txt&outputfile=$out/a.mp3&format=MP3&voiceidx=$((voice - 1))&marks=1")
[ "$answer" = "$out/a.mp3" ] && [ -s "$out/a.mp3.json" ] && [ -s "$out/a.mp3.vtt" ] ||
  fail "the conversion answered '$answer' and wrote $(ls "$out")"
cp "$top/docs/read_along.html" "$out/"

web_port=$(free_port)
python3 "$here/byte_range_server.py" "$web_port" "$out" 2> "$work/web.log" &
pids+=("$!")
must_listen "$web_port"

# word <n>: the time in ms and the text of the marks' nth word, from 0.
word() {
  python3 -c 'import json, sys
words = [m for m in map(json.loads, open(sys.argv[1])) if m["type"] == "word"]
print(words[int(sys.argv[2])]["time"], words[int(sys.argv[2])]["value"])' "$out/a.mp3.json" "$1"
}

# The page as a browser leaves it once the audio has loaded and sought: virtual time runs only
# while nothing is loading, so the budget does not depend on how fast this machine is. The
# browser's profile, cache and settings stay in the test's folder.
page_at() {
  HOME=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
    timeout 60 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$work/chromium" \
    --virtual-time-budget=10000 --dump-dom \
    "http://127.0.0.1:$web_port/read_along.html?audio=/a.mp3&t=$1" 2> "$work/chromium.log"
}

# seek to word | milliseconds from its start | word that must be marked
cases=(
  "2|10|2"
  "2|-10|1"
  "10|10|10"
)
for case in "${cases[@]}"; do
  IFS='|' read -r at offset expected <<< "$case"
  read -r time _ <<< "$(word "$at")"
  read -r _ want <<< "$(word "$expected")"
  seconds=$(printf '%d.%03d' $(((time + offset) / 1000)) $(((time + offset) % 1000)))
  dom=$(page_at "$seconds") || fail "chromium failed at $seconds s: $(tail -n 5 "$work/chromium.log")"
  marked=$(grep -o 'class="heard"[^>]*>[^<]*' <<< "$dom" | sed 's/.*>//') || true
  marked=${marked%%[[:space:][:punct:]]*}
  [ "$marked" = "$want" ] || fail "at $seconds s (word $at's time ${time} ms + ${offset} ms) the page marks '$marked', not '$want'
  the sentence shown: $(grep -o '<p id="sentence".*</p>' <<< "$dom")
  the page's problem: $(grep -o '<p id="problem".*</p>' <<< "$dom")"
  echo "read_along_test: ok: at $seconds s the page marks '$want'"
done
