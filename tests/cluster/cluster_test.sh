#!/usr/bin/env bash
# Two Quellorn servers behind nginx with the README's recipe (packaging/nginx), the texts and
# the output root in one shared folder. Conversions (GET and POST, every format) and listings go
# through nginx while one server is killed in the middle of a request; every request must still
# get its whole answer and every file must be whole. All of it runs on a loopback of its own
# (a network namespace), so the fixed ports clash with nothing, and in a process namespace of
# its own, so whatever is left running ends with the test.
#
# Usage: tests/cluster/cluster_test.sh <bin folder>   (root, for the namespaces; exit 77 without)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
usage="usage: tests/cluster/cluster_test.sh <bin folder>   (as root; status 77 without)"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
[ $# -eq 1 ] || usage_error "no bin folder given (the folder of the built Quellorn, build/bin)"
bin=$(usage_folder "$1" "bin folder")

fail() { echo "cluster_test: FAIL: $*" >&2; exit 1; }
pass() { echo "cluster_test: ok ($SECONDS s): $*"; }

if [ "${QUELLORN_CLUSTER_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "cluster_test: skipped: needs root for its network namespace"
    exit 77
  fi
  exec env QUELLORN_CLUSTER_INSIDE=1 unshare --net --pid --mount --fork --mount-proc "$0" "$bin"
fi

ip link set lo up
work=$(mktemp -d /tmp/quellorn-cluster-XXXXXX)
trap 'rm -rf "$work"' EXIT
shared=$work/shared
mkdir -p "$shared/texts" "$shared/out"
nginx_port=18310
declare -A port=([a]=18311 [b]=18312) pid=()

. "$top/scripts/server_process.sh"
server_listens() { wait_port "$1" 600 || fail "nothing listens on port $1"; }

# Each server from a folder of its own, as on a machine of its own: its own settings file with
# the same defaults and output root.
start_server() {
  local name=$1 folder=$work/$1
  mkdir -p "$folder"
  cp -l "$bin/Quellorn" "$bin/quellorn-voice" "$folder/" 2>/dev/null ||
    cp "$bin/Quellorn" "$bin/quellorn-voice" "$folder/"
  printf '[Common]\r\nPort=%s\r\nIISRoot=%s/\r\nFormatIdx=1\r\n' "${port[$name]}" "$shared/out" \
    > "$folder/strings.ini"
  (cd "$folder" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Quellorn \
     2>"$work/$name.log") &
  pid[$name]=$!
  disown  # its end by SIGKILL is the test's own doing, not news for the log
  server_listens "${port[$name]}"
}

# The recipe as README gives it, pointed at the two servers on this loopback.
start_nginx() {
  mkdir -p "$work/nginx"
  sed -e "s/192\.0\.2\.11:8080/127.0.0.1:${port[a]}/" -e "s/192\.0\.2\.12:8080/127.0.0.1:${port[b]}/" \
      -e "s/listen 80;/listen 127.0.0.1:$nginx_port;/" \
      "$top/packaging/nginx/quellorn-cluster.conf" > "$work/nginx/cluster.conf"
  grep -q "127.0.0.1:${port[b]}" "$work/nginx/cluster.conf" || fail "the recipe's servers moved"
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  log_format upstreams '\$request_uri \$status "\$upstream_addr" "\$upstream_status"';
  access_log $work/nginx/access.log upstreams;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  include $work/nginx/cluster.conf;
}
CONF
  nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pid[nginx]=$!
  server_listens "$nginx_port"
}

# Texts long enough that a conversion is still running when the server is killed.
make_texts() {
  local i sentence="The shared folder holds this text, and any server behind nginx may speak it."
  for i in 1 2 3 4; do
    for _ in $(seq $(( i * 5 ))); do echo "$sentence"; done > "$shared/texts/t$i.txt"
  done
}

# One request through nginx: its number, then its status and body go to files of their own.
request() {
  local n=$1 method=$2 query=$3
  local args=(-s --max-time 120 -o "$work/req/$n.body" -w '%{http_code}') status
  if [ "$method" = POST ]; then args+=(--data ''); fi
  status=$(curl "${args[@]}" "http://127.0.0.1:$nginx_port/?$query" || true)
  # Written once the answer is in: the killer counts these.
  echo "$status" > "$work/req/$n.status"
}

# The workload: conversions of every format, by GET and by POST, with listings between them.
# Each line: number, method, query, the answer expected.
make_workload() {
  local n=0 formats=(wav mp3 ogg wma swf) i format method
  for i in $(seq 0 29); do
    format=${formats[$(( i % 5 ))]}
    method=$([ $(( i % 2 )) -eq 0 ] && echo GET || echo POST)
    if [ $(( i % 6 )) -eq 5 ]; then
      echo "$n GET cmd=listvoice @voices"
    elif [ $(( i % 6 )) -eq 2 ]; then
      echo "$n $method cmd=listwaveformat&format=$format @qualities-$format"
    else
      local text=$shared/texts/t$(( i % 4 + 1 )).txt out=$shared/out/r$n.$format
      echo "$n $method cmd=convert&textfile=$text&format=$format&outputfile=$out $out"
    fi
    n=$(( n + 1 ))
  done
}

# Kills server a with SIGKILL, as a crashed machine goes, while nginx has a request open with it
# and after at least one answer has come back. The server is frozen while its connections are
# looked at, so that the request seen open cannot end before the kill.
kill_a_mid_request() {
  for _ in $(seq 600); do
    if compgen -G "$work/req/*.status" > /dev/null; then
      kill -STOP "${pid[a]}"
      if [ -n "$(ss -Htn state established "( sport = :${port[a]} )")" ]; then
        kill -KILL "${pid[a]}"
        echo killed > "$work/killed"
        return
      fi
      kill -CONT "${pid[a]}"
    fi
    sleep 0.05
  done
}

# The reference answers, straight from server b before anything goes through nginx.
references() {
  local format url=http://127.0.0.1:${port[b]}
  mkdir -p "$work/expected"
  curl -sf "$url/?cmd=listvoice" > "$work/expected/@voices"
  for format in wav mp3 ogg wma swf; do
    curl -sf "$url/?cmd=listwaveformat&format=$format" > "$work/expected/@qualities-$format"
  done
  [ "$(tr '|' '\n' < "$work/expected/@voices" | wc -l)" -gt 1 ] || fail "no voice list from b"
  local i
  for i in 1 2 3 4; do  # the speech each text gives, to check every file's length against
    curl -sf "$url/?cmd=convert&textfile=$shared/texts/t$i.txt&format=wav&outputfile=$work/expected/t$i.wav" \
      > /dev/null
    seconds "$work/expected/t$i.wav" > "$work/expected/t$i.seconds"
  done
}

seconds() {  # the seconds of audio a file decodes to, failing on any decoding error
  local progress
  progress=$(ffmpeg -nostdin -v error -xerror -i "$1" -f null -progress pipe:1 -nostats - \
             2>"$work/decode.log") || return 1
  [ ! -s "$work/decode.log" ] || return 1
  sed -n 's/^out_time_us=//p' <<<"$progress" | tail -1 | awk '{printf "%.3f\n", $1 / 1e6}'
}

check_answers() {
  local n method query expected status body text
  while read -r n method query expected; do
    status=$(cat "$work/req/$n.status")
    [ "$status" = 200 ] || fail "request $n ($method $query) got status '$status'"
    body=$(cat "$work/req/$n.body")
    if [ "${expected:0:1}" = @ ]; then
      [ "$body" = "$(cat "$work/expected/$expected")" ] || fail "request $n ($query): '${body:0:80}'"
    else
      [ "$body" = "$expected" ] || fail "request $n ($method $query) answered '$body'"
      text=$(sed 's/.*texts\/\(t[0-9]\)\.txt.*/\1/' <<<"$query")
      check_whole "$expected" "$(cat "$work/expected/$text.seconds")"
    fi
  done < "$work/workload"
}

check_whole() {  # check_whole <file> <seconds of speech expected>
  local file=$1 want=$2 got
  got=$(seconds "$file") || fail "$file does not decode whole: $(cat "$work/decode.log")"
  [ "$(echo "d = $got - $want; d < 0.2 && d > -0.2" | bc -l)" = 1 ] ||
    fail "$file holds ${got}s of speech, its text ${want}s"
}

make_texts
start_server a
start_server b
start_nginx
references
pass "references from server b"
make_workload > "$work/workload"
mkdir -p "$work/req"

kill_a_mid_request &
killer=$!
# Four at a time, in the order of the list.
requests=()
running() { local n=0 p; for p in "${requests[@]}"; do kill -0 "$p" 2>/dev/null && n=$((n + 1)); done; echo "$n"; }
while read -r n method query _; do
  while [ "$(running)" -ge 4 ]; do sleep 0.02; done
  request "$n" "$method" "$query" &
  requests+=($!)
done < "$work/workload"
wait "${requests[@]}" "$killer"
[ -f "$work/killed" ] || fail "no request was ever open with server a, so nothing was killed"
pass "server a was killed with a request open"

check_answers
pass "all $(wc -l < "$work/workload") requests answered in full, every file whole"

moved=$(grep -c "\"127.0.0.1:${port[a]}, 127.0.0.1:${port[b]}\"" "$work/nginx/access.log" || true)
[ "$moved" -ge 1 ] || fail "no request went on from a to b: $(cat "$work/nginx/access.log")"
pass "$moved request(s) went on to server b after server a died under them"

# Nothing but the answered files in the output root: no temporary, no SWF's intermediate MP3.
extra=$(cd "$shared/out" && ls -A | grep -vxF -f <(awk '$4 !~ /^@/ {sub(".*/", "", $4); print $4}' "$work/workload") || true)
[ -z "$extra" ] || fail "left in the output root: $extra"
pass "the output root holds the answered files and nothing else"

# Afterwards every request goes to the server that lives.
for n in 1 2 3; do
  [ "$(curl -s --max-time 60 "http://127.0.0.1:$nginx_port/?cmd=listvoice")" = \
    "$(cat "$work/expected/@voices")" ] || fail "a listing after the kill"
done
pass "requests after the kill are answered by the server left"
