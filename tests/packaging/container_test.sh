#!/usr/bin/env bash
# The container image as a user meets it: packaging/container/make_image.sh builds it from a
# Debian 12 root and the package, podman runs it with the output root on a volume, and the
# server in it lists its voices, converts a text into the volume and ends when podman stops it.
# podman runs rootful with its storage in a scratch folder, thrown away afterwards, and the
# settings that these machines need (vfs, runc, cgroupfs, no ulimits, the host's network).
#
# Usage: tests/packaging/container_test.sh [build folder]     (default: build)
# As root, with podman, runc, debootstrap and the network to Debian's mirror; a few minutes.
# QUELLORN_TEST_ROOT_CACHE=<file.tar> reuses the package test's bare root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: tests/packaging/container_test.sh [build folder, default build]   (as root)"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
. "$top/scripts/server_process.sh"

fail() {
  echo "container_test: FAIL: $*" >&2
  [ -z "${name:-}" ] || podman logs "$name" 2>&1 | tail -20 | sed 's/^/  log: /' >&2
  exit 1
}
pass() { echo "container_test: ok: $*"; }

build=$(usage_folder "${1:-$top/build}" "build folder")
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and rootful podman need it)"
work=$(mktemp -d /var/tmp/quellorn-container-test-XXXXXX)
cleanup() {
  [ -z "${name:-}" ] || podman rm -f -t 0 "$name" > /dev/null 2>&1 || true
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# podman's settings for every podman call here, make_image.sh's included.
configure_podman() {
  cat > "$work/containers.conf" <<CONF
[containers]
default_ulimits = []
log_driver = "k8s-file"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "runc"
tmp_dir = "$work/tmp"
CONF
  cat > "$work/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
CONF
  export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf
}

build_image() {
  local start
  start=$(date +%s)
  "$top/packaging/container/make_image.sh" "$build" > "$work/make_image.log" 2>&1 ||
    { cat "$work/make_image.log"; fail "make_image.sh"; }
  image=$(sed -n 's/^make_image: \([^ ]*\) .*/\1/p' "$work/make_image.log")
  [ -n "$image" ] || fail "make_image.sh named no image: $(cat "$work/make_image.log")"
  [ "$(podman image inspect -f '{{.Config.User}} {{index .Config.Cmd 0}}' "$image")" = \
    "quellorn /usr/lib/quellorn/Quellorn" ] || fail "$image does not run Quellorn as quellorn"
  pass "$(tail -1 "$work/make_image.log" | sed 's/^make_image: //') in $(( $(date +%s) - start )) s"
}

# The server on a free port of the host's network, its settings, texts and output mounted.
start_container() {
  port=$(free_port)
  mkdir -p "$work/texts" "$work/out"
  echo 'Quellorn speaks this sentence inside its container.' > "$work/texts/hello.txt"
  chown 10001 "$work/out"
  printf '[Common]\r\nPort=%s\r\nIISRoot=/var/www/html/\r\n' "$port" > "$work/strings.ini"
  name=quellorn-test-$$
  # From the texts' folder, so that a relative textfile= lands in the default output root.
  podman run -d --name "$name" --network=host --workdir /srv/texts \
    -v "$work/strings.ini:/etc/quellorn/strings.ini:ro" -v "$work/texts:/srv/texts:ro" \
    -v "$work/out:/var/www/html" "$image" > /dev/null || fail "podman run"
  for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$port/?cmd=listvoice" > "$work/voices" && break
    [ "$(podman inspect -f '{{.State.Running}}' "$name")" = true ] ||
      fail "the container ended before its server listened"
    sleep 0.1
  done
  [ -s "$work/voices" ] || fail "nothing answers on port $port in 30 s"
}

check_serving() {
  local voices count answer format
  voices=$(tr '|' '\n' < "$work/voices")
  count=$(wc -l <<<"$voices")
  grep -qxF "Flite kal16 (US English, male)" <<<"$voices" ||
    fail "no default voice: ${voices:0:200}"
  [ "$count" -gt 100 ] || fail "only $count voices"
  pass "the server in the container lists $count voices on port $port"

  answer=$(curl -sf "http://127.0.0.1:$port/?cmd=convert&textfile=hello.txt&format=mp3")
  [ "$answer" = /var/www/html//hello.txt.MP3 ] || fail "convert answered '$answer'"
  format=$(ffprobe -v error -show_entries format=format_name -of csv=p=0 \
           "$work/out/hello.txt.MP3" 2>/dev/null || true)
  [ "$format" = mp3 ] || fail "no whole MP3 file in the volume (ffprobe: '$format')"
  [ "$(stat -c %u "$work/out/hello.txt.MP3")" = 10001 ] ||
    fail "the audio file is not the quellorn user's"
  pass "a conversion into the volume, written by uid 10001: $answer"
}

# podman stop's SIGTERM must reach the server through tini: a server that ignored it would be
# killed after the timeout, with exit code 137 instead of 143.
stop_container() {
  local start code
  start=$(date +%s)
  podman stop -t 20 "$name" > /dev/null
  code=$(podman inspect -f '{{.State.ExitCode}}' "$name")
  [ "$code" = 143 ] || fail "the server did not end on SIGTERM (exit code $code)"
  pass "podman stop ends the server by SIGTERM in $(( $(date +%s) - start )) s"
}

configure_podman
build_image
start_container
check_serving
stop_container
echo "container_test: done"
