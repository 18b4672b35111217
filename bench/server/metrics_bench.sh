#!/usr/bin/env bash
# The metrics listener under clients that hold their connections open and send nothing (half of
# them stopping halfway through a request head): a server of its own on loopback with [Metrics]
# on, the idle connections opened first and kept open, then scrapes one after another. Prints how
# long the idle connections took to open and each scrape's time (curl's total; "none" when no
# answer came within 10 s). The goal: every scrape within 1 s under 200 idle connections.
# Usage: bench/server/metrics_bench.sh [build folder] [idle connections, 200 unless given]
#        (needs python3 and curl; BENCH_SCRAPES, default 10, scrapes)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/server_process.sh"
bench_arguments 2 "$@"
build=$(bench_folder "${1:-$top/build}" bin/Quellorn)
idle=${2:-200}
bench_count "$idle" "the idle connections"
scrapes=${BENCH_SCRAPES:-10}
bench_count "$scrapes" BENCH_SCRAPES
work=$(mktemp -d /tmp/quellorn-metrics-bench-XXXXXX)
pids=()
holder=
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  end_named_servers
}
trap cleanup EXIT

# The server as start_named_server starts it, with a [Metrics] section after its [Common].
mkdir -p "$work/bench/out"
cp "$build/bin/Quellorn" "$build/bin/quellorn-voice" "$work/bench/"
port=$(free_port)
metrics_port=$(free_port)
printf '[Common]\r\nPort=%s\r\nIISRoot=%s\r\n[Metrics]\r\nPort=%s\r\n' "$port" \
  "$work/bench/out" "$metrics_port" > "$work/bench/strings.ini"
(cd "$work/bench" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Quellorn \
   2>"$work/bench/server.log") &
pids+=($!)
must_listen "$port"
must_listen "$metrics_port"

# The idle clients: one process holding every connection until it is ended; it says "open"
# with the seconds the connections took once all are connected.
python3 - "$metrics_port" "$idle" > "$work/holder.out" <<'PY' &
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
start = time.monotonic()
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    if i % 2:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHo")
    held.append(s)
print("open %.2f" % (time.monotonic() - start), flush=True)
time.sleep(3600)
PY
holder=$!
until grep -q '^open' "$work/holder.out" 2>/dev/null; do
  kill -0 "$holder" 2>/dev/null || { echo "the idle clients could not connect" >&2; exit 1; }
  sleep 0.1
done
echo "$idle idle connections open in $(cut -d' ' -f2 "$work/holder.out") s" \
  "(load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores)"

times=()
for _ in $(seq "$scrapes"); do
  if t=$(curl -sf -m 10 -o /dev/null -w '%{time_total}' "http://127.0.0.1:$metrics_port/metrics"); then
    times+=("$t")
  else
    times+=(none)
  fi
done
echo "scrapes (s): ${times[*]}"
answered=$(printf '%s\n' "${times[@]}" | { grep -vc none || true; })
slowest=$(printf '%s\n' "${times[@]}" | { grep -v none || true; } | sort -g | tail -1)
echo "answered $answered of $scrapes; slowest ${slowest:-none} s"
