#!/usr/bin/env bash
# Real text files as people have them, spoken by the engine (bench/server/engine_direct, the
# server's own loading and engine without HTTP) with voice 0 (Flite's kal16) and eSpeak NG's
# English voice: each sample's duration against its twin and against espeak-ng's own reading.
# The samples come from this machine: the GPL, the manual of ls rendered to text, a changelog
# (wrapped prose, each against the same text with one paragraph per line), a German text
# (against itself in Windows-1252), the GPL as UTF-16 LE and BE with a mark and LE without one
# (against the UTF-8 file), bc's HTML manual (against its visible text as Python's HTML parser
# reads it) and an SSML document with a break of 2 s (its longest pause, as FFmpeg's silence
# detector hears it below -50 dB). Long texts are cut to their first few thousand characters.
# Goals: every encoding within 2% of its UTF-8 twin, wrapped prose within 1.5% of its twin, the
# HTML page within 5% of its visible text, the SSML break 2 s +- 0.1 s.
# Usage: bench/text/text_files_bench.sh [build folder] [characters per sample, 6000 unless given]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 2 "$@"
build=$(bench_folder "${1:-$top/build}" bench/engine_direct)
chars=${2:-6000}
bench_count "$chars" "the characters per sample"
work=$(mktemp -d /tmp/quellorn-text-files-XXXXXX)
trap 'rm -rf "$work"' EXIT
espeak_voice="English (Great Britain) - eSpeak NG"

# The first characters of a file, whole characters only. Each sample is written whole first and
# cut afterwards: head ending a pipe early would end its writer by SIGPIPE, which pipefail counts
# as a failure of the script.
first() { head -c "$chars" "$1" | iconv -f UTF-8 -t UTF-8 -c; }

first /usr/share/common-licenses/GPL-3 > "$work/gpl.txt"
MANWIDTH=80 man ls 2> /dev/null | col -bx > "$work/man_ls.whole"
first "$work/man_ls.whole" > "$work/man_ls.txt"
zcat /usr/share/doc/bc/changelog.gz > "$work/changelog.whole"
first "$work/changelog.whole" > "$work/changelog.txt"
for name in gpl man_ls changelog; do python3 "$top/bench/text/one_paragraph_per_line.py" < "$work/$name.txt" > "$work/${name}_lines.txt"; done
cat > "$work/german.txt" << 'TEXT'
Die Größe der Tür ist schön. Über den Flüssen wehte ein kühler Wind, und die Mädchen
gingen fröhlich durch die Straßen der Stadt. „Grüß Gott“, sagte der alte Bäcker – er hatte
seit fünfzig Jahren jeden Morgen um vier Uhr das Brot gebacken. Später, als die Sonne über
den Dächern stand, öffneten die Geschäfte, und überall duftete es nach Kaffee und Kuchen.
TEXT
iconv -f UTF-8 -t WINDOWS-1252 < "$work/german.txt" > "$work/german_1252.txt"
printf '\xFF\xFE' > "$work/gpl_utf16le.txt"
iconv -f UTF-8 -t UTF-16LE < "$work/gpl.txt" >> "$work/gpl_utf16le.txt"
printf '\xFE\xFF' > "$work/gpl_utf16be.txt"
iconv -f UTF-8 -t UTF-16BE < "$work/gpl.txt" >> "$work/gpl_utf16be.txt"
iconv -f UTF-8 -t UTF-16LE < "$work/gpl.txt" > "$work/gpl_utf16le_unmarked.txt"
page=/usr/share/doc/bc/bc.html
[ -r "$page" ] || { pages=(/usr/share/doc/*/*.html); page=${pages[0]}; }
head -c $((chars * 3)) "$page" | iconv -f UTF-8 -t UTF-8 -c > "$work/page.html"
python3 "$top/bench/text/visible_text.py" < "$work/page.html" > "$work/page_visible.txt"
cat > "$work/speak.ssml" << 'TEXT'
<?xml version="1.0"?>
<speak version="1.1" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="en">
  <p>Hello <break time="2s"/> world.</p>
  <p>This is <say-as interpret-as="characters">SSML</say-as>, read by
     <sub alias="Quellorn">the server</sub> <prosody rate="fast">a little faster</prosody>.</p>
</speak>
TEXT

# duration <file>: seconds of audio, as ffprobe reads them.
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }
longest_pause() {
  ffmpeg -v info -nostats -i "$1" -af silencedetect=noise=-50dB:d=0.2 -f null - 2>&1 |
    sed -n 's/.*silence_duration: \([0-9.]*\).*/\1/p' | sort -g | tail -n 1
}
# speak <sample> <voice>: the file's audio through the engine, and its duration.
speak() {
  local out="$work/out_$(basename "$1").wav"
  "$build/bench/engine_direct" "$1" wav "$out" "$2" > /dev/null
  duration "$out"
  [ "${3:-}" = pause ] && longest_pause "$out" >> "$work/pauses"
  rm -f "$out"
}
espeak_reading() {
  local out="$work/espeak.wav" markup=()
  [[ $1 == *.ssml ]] && markup=(-m)
  espeak-ng -v en "${markup[@]}" -w "$out" -f "$1" 2> /dev/null || { echo "-"; return; }
  duration "$out"
}

# sample <file> <twin> <goal in %>: one line per voice.
failures=0
sample() {
  local file=$1 twin=$2 goal=$3 voice label ours theirs other delta
  for voice in 0 "$espeak_voice"; do
    label=$([ "$voice" = 0 ] && echo "voice 0" || echo "eSpeak NG")
    ours=$(speak "$work/$file" "$voice")
    theirs=$(speak "$work/$twin" "$voice")
    delta=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%+.2f", (a - b) * 100 / b }')
    local verdict=ok
    awk -v d="$delta" -v g="$goal" 'BEGIN { a = d < 0 ? -d : d; exit !(a <= g) }' || { verdict=MISSED; failures=$((failures + 1)); }
    if [ "$voice" = 0 ]; then other=$(espeak_reading "$work/$twin"); else other=""; fi
    printf '%-26s %-10s %9.1f s  twin %-24s %9.1f s  %7s%%  (goal %s%%) %-6s %s\n' \
      "$file" "$label" "$ours" "$twin" "$theirs" "$delta" "$goal" "$verdict" \
      "${other:+espeak-ng $other s}"
  done
}

echo "sample                     voice         ours     twin                          twin      diff"
sample gpl.txt gpl_lines.txt 1.5
sample man_ls.txt man_ls_lines.txt 1.5
sample changelog.txt changelog_lines.txt 1.5
sample gpl_utf16le.txt gpl.txt 2
sample gpl_utf16be.txt gpl.txt 2
sample gpl_utf16le_unmarked.txt gpl.txt 2
sample german_1252.txt german.txt 2
sample page.html page_visible.txt 5

: > "$work/pauses"
for voice in 0 "$espeak_voice"; do
  label=$([ "$voice" = 0 ] && echo "voice 0" || echo "eSpeak NG")
  total=$(speak "$work/speak.ssml" "$voice" pause)
  pause=$(tail -n 1 "$work/pauses")
  verdict=ok
  awk -v p="$pause" 'BEGIN { exit !(p >= 1.9 && p <= 2.1) }' || { verdict=MISSED; failures=$((failures + 1)); }
  printf '%-26s %-10s %9.1f s  longest pause %.2f s (goal 2 +- 0.1 s) %s\n' speak.ssml "$label" \
    "$total" "$pause" "$verdict"
done
printf 'espeak-ng -m reads speak.ssml in %s s\n' "$(espeak_reading "$work/speak.ssml")"
[ "$failures" -eq 0 ] || { echo "$failures figures missed their goals"; exit 1; }
