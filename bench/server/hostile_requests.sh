#!/usr/bin/env bash
# Requests meant to corrupt, hold or exhaust the server, tried against a server of its own on
# loopback, all at once: each line says what came back and after how long, while a client asks
# for the voice list every few seconds to show the server still answers others. The waits run
# out after the server's 60 s, so a run takes a little over a minute.
# Usage: bench/server/hostile_requests.sh [build folder]    (needs python3 and curl)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 1 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
work=$(mktemp -d /tmp/quellorn-hostile-XXXXXX)
pids=()
trap end_named_servers EXIT

# The descriptor row needs the server under a soft limit of 1024, as systemd's default is; it
# raises it to the hard one, so the hard one is lowered for it.
(ulimit -n 1024 && start_named_server hostile "$build/bin" && echo "$pid_hostile $port_hostile" \
   > "$work/server" && wait) &
pids+=($!)
until [ -s "$work/server" ]; do sleep 0.2; done
read -r pid port < "$work/server"
pids+=("$pid")
url="http://127.0.0.1:$port/?"

# timed <label> <command...>: runs the command, then prints the label, its seconds and its output.
timed() {
  local label=$1 start out
  shift
  start=$(date +%s.%N)
  out=$("$@" 2>&1 || true)
  printf '%-52s %6.1f s  %s\n' "$label" "$(echo "$(date +%s.%N) - $start" | bc)" "${out:0:60}"
}

printf 'a.%.0s' $(seq 90) > "$work/initials.txt"
printf 'a.%.0s' $(seq 10000) > "$work/token.txt"  # 20,000 characters
mkfifo "$work/fifo.txt"
# The documents that crashed or exhausted the server while it parsed them itself, and the texts
# that crashed eSpeak NG or made hours of silence.
python3 - "$work" <<'EOF'
import sys
w = sys.argv[1] + "/"
docs = {
    "comment_hides_end_tags.html": "<!DOCTYPE html><!--" + "</x>" * 100000 + "-->" + "<q>" * 100000
                                   + "Deep text." + "</q>" * 100000,
    "stray_end_tags.html": "<!DOCTYPE html><div></x>" + "<div></x>" * 100000 + "Deep text.",
    "parse_errors_deep.html": "<!DOCTYPE html>" + "<span>" * 997 + "Text" + "<!DOCTYPE html>" * 500000,
    "tags_in_comment.html": "<!DOCTYPE html><!--" + "<div>" * 5000 + "-->Visible",
    "initials_commas.txt": "a.," * 100,
    "initials_soft_hyphens.txt": "a.\u00ad" * 100,
    "initials_entities.ssml": "<speak>" + "a&#46;" * 90 + "</speak>",
    "initials_between_tags.ssml": "<speak>" + "a.<b></b>" * 90 + "</speak>",
    "one_long_break.ssml": '<speak>Before <break time="99999999s"/> after.</speak>',
    "hundred_long_breaks.ssml": "<speak>" + 'Before <break time="99999999s"/> after. ' * 100 + "</speak>",
}
for name, text in docs.items():
    open(w + name, "w", encoding="utf-8").write(text)
EOF
echo 'A text for a device that takes nothing.' > "$work/short.txt"

echo "server pid $pid on port $port; $(nproc) cores; load $(cut -d' ' -f1 /proc/loadavg)"
{
  for voice in 1 29 30 34; do
    timed "a. x90, voice $voice" curl -s "${url}cmd=convert&textfile=$work/initials.txt&voice=$voice&format=wav&outputfile=$work/initials-$voice.wav"
  done
} &
for doc in comment_hides_end_tags.html stray_end_tags.html parse_errors_deep.html \
           tags_in_comment.html initials_commas.txt initials_soft_hyphens.txt \
           initials_entities.ssml initials_between_tags.ssml one_long_break.ssml \
           hundred_long_breaks.ssml; do
  timed "$doc, voice 1" curl -s "${url}cmd=convert&textfile=$work/$doc&voice=1&format=mp3&outputfile=$work/doc-$doc.mp3" &
done
timed "20 KB token a.a.a..., voice 0" curl -s "${url}cmd=convert&textfile=$work/token.txt&voice=0&format=wav&outputfile=$work/token.wav" &
timed "outputfile=/dev/ptmx (1)" curl -s "${url}cmd=convert&textfile=$work/short.txt&outputfile=/dev/ptmx" &
timed "outputfile=/dev/ptmx (2)" curl -s "${url}cmd=convert&textfile=$work/short.txt&outputfile=/dev/ptmx" &
timed "textfile= a FIFO without a writer" curl -s "${url}cmd=convert&textfile=$work/fifo.txt&outputfile=$work/fifo.wav" &
timed "textfile=/dev/ptmx" curl -s "${url}cmd=convert&textfile=/dev/ptmx&outputfile=$work/ptmx.wav" &
# trickle <first bytes> <bytes sent one at a time> <seconds between them>: says when the server
# closes the connection.
trickle() {
  python3 - "$port" "$@" <<'EOF'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
first, each, pause = sys.argv[2].encode(), sys.argv[3].encode(), float(sys.argv[4])
try:
    s.send(first)
    for b in each:
        s.send(bytes([b])); time.sleep(pause)
        s.setblocking(False)
        try:
            if s.recv(1) == b"": print("closed by the server"); break
        except BlockingIOError: pass
        s.setblocking(True)
except OSError as e: print("closed by the server:", e)
EOF
}
timed "head one byte every 30 s" trickle "" $'GET /?cmd=listvoice HTTP/1.1\r\n\r\n' 30 &
timed "Content-Length: 1e15, body trickling" \
  trickle $'POST /?cmd=listvoice HTTP/1.1\r\nContent-Length: 1000000000000000\r\n\r\n' \
  "$(head -c 600 /dev/zero | tr '\0' x)" 1 &
timed "1,100 silent connections, then listvoice" python3 - "$port" <<'EOF' &
import socket, sys, time, urllib.request
port = int(sys.argv[1])
held = []
for _ in range(1100):
    c = socket.socket(); c.setblocking(False); c.connect_ex(("127.0.0.1", port)); held.append(c)
time.sleep(2)
start = time.time()
body = urllib.request.urlopen(f"http://127.0.0.1:{port}/?cmd=listvoice", timeout=90).read()
print(f"answered {len(body)} bytes after {time.time() - start:.1f} s")
EOF
for round in $(seq 14); do
  sleep 5
  timed "  listvoice from another client, round $round" \
    sh -c "curl -s --max-time 10 '${url}cmd=listvoice' | head -c 30"
done &
wait_for=$(jobs -p | grep -v "^${pids[0]}$" || true)
for job in $wait_for; do wait "$job" 2>/dev/null || true; done
for f in "$work"/initials-*.wav "$work/token.wav" "$work"/doc-*.mp3; do
  [ -f "$f" ] && printf '%-52s %s s of audio\n' "$(basename "$f")" \
    "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")"
done
echo "server peak memory: $(awk '$1 == "VmHWM:" {print $2 / 1024 " MiB"}' /proc/"$pid"/status); still serving: $(curl -s --max-time 10 "${url}cmd=listvoice" | head -c 30)"
echo "left in the output folders: $(ls "$work/hostile/out" | wc -l) files; server open descriptors: $(ls /proc/"$pid"/fd | wc -l)"
