# Sourced by the benchmarks and tests that start the built speech server on 127.0.0.1: a free
# port, the wait until something listens, and which process that is.

# A port nobody answers on.
free_port() {
  local port
  while :; do
    port=$(( 20000 + RANDOM % 40000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# wait_port <port> [tenths of a second, 100 unless given]: succeeds once something accepts on the
# port, fails when nothing has by then.
wait_port() {
  local tries=${2:-100}
  for _ in $(seq "$tries"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# must_listen <port> [tenths of a second]: wait_port, or end the script saying what is missing.
must_listen() {
  wait_port "$@" || { echo "${0##*/}: nothing listens on port $1" >&2; exit 1; }
}

# The process that listens on a port, as the kernel has it; nothing when none does.
listener_of() { ss -Hltnp "( sport = :$1 )" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1; }

# CPU seconds of a server and its voice workers, living and reaped.
server_cpu_seconds() {
  local pid=$1 ticks children
  ticks=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat")
  children=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
  for child in $children; do
    ticks=$(( ticks + $(awk '{ print $14 + $15 }' "/proc/$child/stat" 2>/dev/null || echo 0) ))
  done
  echo "scale=3; $ticks / $(getconf CLK_TCK)" | bc
}

# Ends every server that start_named_server started, each by its own pid, and removes $work.
end_named_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# start_named_server <name> <bin folder> [cores]: a headless server of its own folder
# ($work/<name>, output root in out/) and settings on a free port, pinned to [cores] when given;
# appends its pid to the caller's array pids and sets port_<name> and pid_<name>.
start_named_server() {
  local name=$1 bin=$2 cores=${3:-} port pid
  mkdir -p "$work/$name/out"
  cp "$bin"/Quellorn "$bin"/quellorn-voice "$work/$name/"
  port=$(free_port)
  printf '[Common]\r\nPort=%s\r\nIISRoot=%s\r\n' "$port" "$work/$name/out" > "$work/$name/strings.ini"
  (cd "$work/$name" && exec ${cores:+taskset -c "$cores"} env -u DISPLAY -u WAYLAND_DISPLAY \
     -u QT_QPA_PLATFORM ./Quellorn 2>"$work/$name/server.log") &
  pid=$!
  pids+=("$pid")
  must_listen "$port"
  [ "$(listener_of "$port")" = "$pid" ] || { echo "port $port is not served by pid $pid" >&2; exit 1; }
  printf -v "port_$name" %s "$port"
  printf -v "pid_$name" %s "$pid"
}

# bench_corpus <top of the tree>: the benchmarks' texts, the shared corpus beside the tree when
# there is one, else the copy in bench/corpus.
bench_corpus() {
  if [ -d "$1/../shared/corpus" ]; then echo "$1/../shared/corpus"; else echo "$1/bench/corpus"; fi
}
