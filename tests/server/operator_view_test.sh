#!/usr/bin/env bash
# What an operator sees of the built server, with the real parts: its lines in a real journal
# (systemd-journald, with standard error connected to the journal's stream as systemd connects
# a service's, JOURNAL_STREAM and all), read back with journalctl; and its metrics scraped by a
# real Prometheus server, whose HTTP API must answer the counts of the conversions made here,
# and checked by promtool. Runs in namespaces of its own (mount, network, process), so the
# journal, the fixed ports and every process it starts are its own and end with it.
#
# Usage: tests/server/operator_view_test.sh <bin folder>   (root, for the namespaces; exit 77 without)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: tests/server/operator_view_test.sh <bin folder>   (as root; status 77 without)"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
[ $# -eq 1 ] || usage_error "no bin folder given (the folder of the built Quellorn, build/bin)"
bin=$(usage_folder "$1" "bin folder")

fail() { echo "operator_view_test: FAIL: $*" >&2; exit 1; }
pass() { echo "operator_view_test: ok ($SECONDS s): $*"; }

if [ "${QUELLORN_OPERATOR_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "operator_view_test: skipped: needs root for its namespaces"
    exit 77
  fi
  exec env QUELLORN_OPERATOR_INSIDE=1 unshare --net --pid --mount --fork --mount-proc \
    --propagation private "$0" "$bin"
fi

ip link set lo up
work=$(mktemp -d /tmp/quellorn-operator-XXXXXX)
trap 'rm -rf "$work"' EXIT
port=18401
metrics_port=18402
prometheus_port=18403

# A journal of our own: its sockets and files on tmpfs over the machine's.
for folder in /run/systemd /run/log /var/log/journal; do
  mkdir -p "$folder"
  mount -t tmpfs tmpfs "$folder"
done
mkdir -p /run/systemd/journal
/lib/systemd/systemd-journald &
for _ in $(seq 100); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.05; done
[ -S /run/systemd/journal/stdout ] || fail "systemd-journald did not start"

mkdir -p "$work/server"
cp "$bin/Quellorn" "$bin/quellorn-voice" "$work/server/"
printf '[Common]\r\nPort=%s\r\nIISRoot=%s/\r\nFormatIdx=1\r\n[Metrics]\r\nPort=%s\r\n' \
  "$port" "$work/server" "$metrics_port" > "$work/server/strings.ini"
echo "Hello from the journal test." > "$work/server/hello.txt"

# As systemd starts a service: standard output and error are a stream socket to the journal,
# announced by its header, and JOURNAL_STREAM names it.
cat > "$work/journal_stream.py" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("/run/systemd/journal/stdout")
s.sendall(b"Quellorn\n\n6\n0\n0\n0\n0\n")
s.shutdown(socket.SHUT_RD)
os.dup2(s.fileno(), 1)
os.dup2(s.fileno(), 2)
info = os.fstat(2)
os.environ["JOURNAL_STREAM"] = "%d:%d" % (info.st_dev, info.st_ino)
os.execv(sys.argv[1], sys.argv[1:])
PY
(cd "$work/server" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
   python3 "$work/journal_stream.py" ./Quellorn) &
server=$!
wait_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
wait_port "$port" || fail "the server does not listen"
wait_port "$metrics_port" || fail "the metrics listener does not listen"

url="http://127.0.0.1:$port/?"
answer() { curl -sS --max-time 60 "$url$1"; }
# 3 good conversions, 2 failed ones, 1 listing, 2 refused requests.
for i in 1 2 3; do
  [ "$(answer "cmd=convert&textfile=hello.txt&outputfile=$work/server/out$i.mp3")" = \
    "$work/server/out$i.mp3" ] || fail "a good conversion's answer changed"
done
# The query is not decoded: control characters reach the server only as raw bytes in the
# request line (a carriage return and an escape here), which no line or field may carry on.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /?cmd=convert&textfile=missing\rQUELLORN_RESULT=ok\x1b.txt HTTP/1.0\r\n\r\n' >&3
forged=$(cat <&3)
exec 3<&-
case "$forged" in "HTTP/1.1 200 OK"*Content-Length*|"") fail "a failure answered: $forged" ;; esac
[ -z "$(answer "cmd=convert&textfile=hello.txt&voiceidx=9999")" ] || fail "a failure answered"
answer "cmd=listvoice" | grep -q "eSpeak NG" || fail "no voice list"
curl -s -X FOO "http://127.0.0.1:$port/" || true
curl -s -X FOO "http://127.0.0.1:$port/" || true
pass "conversions made"

# --- the journal
journal() { journalctl -D /run/log/journal --no-pager "$@"; }
for _ in $(seq 50); do
  [ "$(journal QUELLORN_EVENT=refused -o cat | wc -l)" -ge 1 ] && break
  sleep 0.1
done
failed=$(journal QUELLORN_RESULT=failed -o json)
[ "$(echo "$failed" | grep -c .)" = 2 ] || fail "not two failures in the journal: $failed"
echo "$failed" | grep -q '"PRIORITY":"3"' || fail "a failure is not of priority err"
echo "$failed" | grep -q '"SYSLOG_IDENTIFIER":"Quellorn"' || fail "no identifier"
echo "$failed" | grep -qF '"QUELLORN_REASON":"Cannot read missing\\rQUELLORN_RESULT=ok\\x1b.txt: No such file or directory"' ||
  fail "the missing file's reason, its control characters escaped, is not there: $failed"
echo "$failed" | grep -q '"QUELLORN_REASON":"Voice index 9999 is out of range (0 to [0-9]*)"' ||
  fail "the voice's reason is not there"
journal QUELLORN_RESULT=failed -o cat | grep -q '^convert client=127.0.0.1:[0-9]* textfile="missing\\rQUELLORN_RESULT=ok\\x1b.txt" .* failed: Cannot read' ||
  fail "the line does not read as documented"
[ "$(journal QUELLORN_RESULT=ok PRIORITY=6 QUELLORN_FORMAT=MP3 -o cat | wc -l)" = 3 ] ||
  fail "not three good conversions of priority info"
journal QUELLORN_EVENT=refused -o json | grep -q '"QUELLORN_REFUSED_METHOD_NOT_SERVED":"[12]"' ||
  fail "the refusals' summary is not there"
# Sent with its fields, never also as a plain line on the stream.
if journal _TRANSPORT=stdout -o cat | grep -q "convert client="; then
  fail "a line went to the stream as well"
fi
pass "the journal has every line with its fields"

# --- Prometheus
curl -sS "http://127.0.0.1:$metrics_port/metrics" > "$work/metrics.txt"
promtool check metrics < "$work/metrics.txt" || fail "promtool finds fault with the metrics"
# On the conversion port every path is the protocol's: /metrics is a conversion without a text
# file, which fails (the third failure counted below).
[ "$(curl -s -w '%{http_code}:%{size_download}' "http://127.0.0.1:$port/metrics")" = 200:0 ] ||
  fail "the conversion port's /metrics is not the protocol's"
cat > "$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: quellorn
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn 2>"$work/prometheus.log" &
query() {
  curl -s --get "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "none")'
}
good=none
for _ in $(seq 100); do
  good=$(query 'sum(quellorn_conversions_total{result="ok"})' 2>/dev/null || echo none)
  [ "$good" = 3 ] && break
  sleep 0.2
done
[ "$good" = 3 ] || fail "Prometheus reports $good good conversions, not 3: $(cat "$work/prometheus.log")"
failures=$(query 'sum(quellorn_conversions_total{result="failed"})')
[ "$failures" = 3 ] || fail "$failures failures, not 3: $(grep conversions_total "$work/metrics.txt" | grep -v " 0$")"
[ "$(query 'quellorn_listings_total{list="voices"}')" = 1 ] || fail "not 1 listing"
[ "$(query 'quellorn_requests_refused_total{reason="method_not_served"}')" = 2 ] ||
  fail "not 2 refusals"
[ "$(query 'quellorn_conversion_duration_seconds_count')" = 6 ] || fail "not 6 durations"
[ "$(query 'sum(quellorn_workers) > 0')" != none ] ||
  fail "no workers"
[ "$(query 'process_resident_memory_bytes > 1000000')" != none ] || fail "no process figures"
[ "$(query 'up{job="quellorn"}')" = 1 ] || fail "the target is not up"
pass "Prometheus scraped the counts"
kill "$server"
