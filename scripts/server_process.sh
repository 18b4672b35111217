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
