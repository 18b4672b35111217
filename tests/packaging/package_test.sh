#!/usr/bin/env bash
# The Debian package as a user meets it, on a fresh Debian 12 root that is thrown away afterwards:
# apt installs the .deb with the dependencies it declares, the installed server starts, lists
# its voices and converts a text, a change in /etc/quellorn takes effect, the service registers
# from the installed host, and remove and purge leave nothing of the package behind.
#
# Usage: tests/packaging/package_test.sh [build folder]     (default: build)
# As root, with debootstrap and the network to Debian's mirror; about 10 minutes, most of it
# debootstrap and apt. QUELLORN_TEST_ROOT_CACHE=<file.tar> keeps the bare root between runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: tests/packaging/package_test.sh [build folder, default build]   (as root)"
. "$top/scripts/arguments.sh"
# The test runs its stages in namespaces of their own as "$0 --inside <stage> <work> <package>",
# a command line of its own that no user types.
if [ "${1:-}" = --inside ] && [ $# -eq 4 ]; then
  case $2 in
    serve|install_and_remove) inside=1; shift ;;
    *) usage_error "no stage $2" ;;
  esac
else
  take_arguments 1 "$@"
fi
. "$top/scripts/debian_root.sh"

# The checks passed so far are counted in a file, since the stages run as processes of their own.
passed() { cat "${work:-/nonexistent}/passed" 2>/dev/null | wc -l; }
fail() {
  echo "package_test: FAIL: $*" >&2
  echo "package_test: $(passed) passed, 1 failed"
  exit 1
}
pass() {
  echo "package_test: ok: $*"
  echo "$*" >> "$work/passed"
}

# Runs a command in the root with a clean environment, as a login on that machine would have it.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# The root's own /proc, and a terminal device for apt's log.
mount_filesystems() {
  mount -t proc proc "$root/proc"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
}

# Every path of the root except what apt, dpkg, the logs and the test's own scratch change, and
# root's home: what programs leave in a user's home is the user's, never a package's to remove
# (libpulse, which eSpeak NG links, leaves ~/.config/pulse there).
list_root() {
  (cd "$root" && find . -xdev \
     \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./run -o -path ./root -o -path ./var/lib/apt \
        -o -path ./var/lib/dpkg -o -path ./var/cache/apt -o -path ./var/cache/debconf \
        -o -path ./var/log -o -path ./var/cache/ldconfig \) -prune -o -print | sort)
}

wait_port() {
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "the server ended before it listened on $1: $(cat "$work/server.log")"
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

start_server() {  # the installed program, from the texts' folder, headless as the service runs it
  # exec all the way down, so that the pid is the server's own.
  (exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
     sh -c 'cd /srv/texts && exec /usr/lib/quellorn/Quellorn') 2>"$work/server.log" &
  server_pid=$!
  wait_port "$1"
}

stop_server() {
  kill "$server_pid"
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$server_pid" 2>/dev/null || fail "the server outlived SIGTERM by 10 s"
  wait "$server_pid" 2>/dev/null || true
}

# ffprobe's word on an output file: "<format> <duration>", or nothing when it cannot read it.
probe() {
  ffprobe -v error -show_entries format=format_name,duration -of csv=p=0 "$root$1" 2>/dev/null |
    tr ',' ' '
}

expect_audio() {  # expect_audio <path in root> <format name>
  local format duration
  read -r format duration < <(probe "$1") || true
  [ "$format" = "$2" ] || fail "$1 is not a whole $2 file (ffprobe: '${format:-}')"
  [ "$(echo "$duration > 1" | bc -l)" = 1 ] || fail "$1 holds only ${duration}s of speech"
}

# --- Debian's own checks of the .deb, before any root is made -------------------------------------
# lintian as a Debian maintainer runs it: any error or warning fails; the informational,
# pedantic and experimental tags are shown.
check_lintian() {
  lintian --pedantic --display-info --display-experimental --fail-on error,warning "$deb" \
    > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian --pedantic found errors or warnings"; }
  pass "lintian --pedantic: no error or warning; $(grep -c '^[IPX]:' "$work/lintian.log") others"
  sed 's/^/  /' "$work/lintian.log"
}

# The programs as the package carries them (stripped), with hardening-check's five: PIE, stack
# protector, fortified functions, RELRO, immediate binding. Not control-flow protection: Debian 12's
# C start-up files lack its marks, so the linker drops them from every program (/usr/bin/ls too).
# hardening-check sees fortification only in a call to a checking function, which each program
# makes (QuellornMain one, __snprintf_chk, through common/atomic_file); since a program whose
# buffer calls are all proven safe when compiled makes none, every compile command is checked for
# the flag as well.
check_hardening() {
  dpkg-deb -x "$deb" "$work/deb"
  local program
  for program in Quellorn QuellornMain quellorn-voice; do
    hardening-check --nocfprotection "$work/deb/usr/lib/quellorn/$program" \
      > "$work/hardening.log" || { cat "$work/hardening.log"; fail "hardening-check: $program"; }
  done
  local commands fortified
  commands=$(grep -c '"command":' "$build/compile_commands.json")
  fortified=$(grep '"command":' "$build/compile_commands.json" | grep -c -- '-D_FORTIFY_SOURCE=2 ')
  [ "$fortified" -eq "$commands" ] ||
    fail "only $fortified of the build's $commands compile commands have -D_FORTIFY_SOURCE=2"
  pass "hardening-check: PIE, stack protector, fortify, RELRO, bindnow; -D_FORTIFY_SOURCE=2 throughout"
}

# The pages where the package put them, found by name as a user's man finds them.
check_manual_pages() {
  local program text
  for program in Quellorn QuellornMain quellorn-voice; do
    text=$(MANPATH=$root/usr/share/man MANWIDTH=80 man --warnings -P cat 8 "$program" \
           2>"$work/man.log") || fail "man 8 $program: $(cat "$work/man.log")"
    [ ! -s "$work/man.log" ] || fail "man 8 $program warns: $(cat "$work/man.log")"
    grep -q "^NAME" <<<"$text" && grep -q "^EXIT STATUS" <<<"$text" ||
      fail "man 8 $program shows no NAME or EXIT STATUS: ${text:0:200}"
    [ "$program" != Quellorn ] || grep -q QualitytIdx <<<"$text" ||
      fail "Quellorn(8) does not name the settings' keys"
  done
  pass "man finds and renders the installed Quellorn(8), QuellornMain(8), quellorn-voice(8)"
}

# --- in private mount, network and process namespaces: the server on a loopback of its own -----
serve() {
  ip link set lo up
  mount_filesystems
  local url=http://127.0.0.1:8080 voices answer
  start_server 8080

  voices=$(curl -sf "$url/?cmd=listvoice")
  local voice
  for voice in "Flite kal16 (US English, male)" "English (Great Britain) - eSpeak NG"; do
    grep -qxF "$voice" < <(tr '|' '\n' <<<"$voices") || fail "no voice $voice: ${voices:0:200}"
  done
  [ "$(tr '|' '\n' <<<"$voices" | wc -l)" -gt 100 ] || fail "too few voices: ${voices:0:200}"
  pass "the installed server lists $(tr '|' '\n' <<<"$voices" | wc -l) voices"

  # The workers started for the list have left root for the package's user.
  local worker_uid user_uid
  user_uid=$(in_root id -u quellorn)
  worker_uid=$(ps -C quellorn-voice -o uid= | sort -u | tr -d ' ')
  [ -n "$worker_uid" ] && [ "$worker_uid" = "$user_uid" ] ||
    fail "the voice workers run as uid '$worker_uid', not quellorn's $user_uid"
  pass "the voice workers run as the package's user quellorn (uid $user_uid)"

  answer=$(curl -sf "$url/?cmd=convert&textfile=hello.txt&format=mp3")
  [ "$answer" = /var/www/html//hello.txt.MP3 ] || fail "convert answered '$answer'"
  expect_audio /var/www/html/hello.txt.MP3 mp3
  pass "a conversion into the default output root: $answer"
  stop_server

  # The operator's change, made where the package put the settings.
  sed -i -e 's/^Port=8080\r$/Port=18301\r/' -e 's/^FormatIdx=0\r$/FormatIdx=3\r/' \
    "$root/etc/quellorn/strings.ini"
  start_server 18301
  ! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null || fail "the old port still answers"
  answer=$(curl -sf "http://127.0.0.1:18301/?cmd=convert&textfile=hello.txt")
  [ "$answer" = /var/www/html//hello.txt.OGG ] || fail "convert after the change answered '$answer'"
  expect_audio /var/www/html/hello.txt.OGG ogg
  pass "port and format changed in /etc/quellorn/strings.ini take effect: $answer"
  stop_server
}

# --- in a private mount namespace, with the machine's network for apt --------------------------
install_and_remove() {
  mount_filesystems
  in_root apt-get update -q >/dev/null
  mkdir -p "$root/srv/texts"
  echo 'Quellorn was installed from its Debian package and speaks this sentence.' \
    > "$root/srv/texts/hello.txt"
  list_root > "$work/before-install"

  in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
    > "$work/apt-install.log" || { cat "$work/apt-install.log"; fail "apt could not install the package"; }
  pass "apt installed $(basename "$deb") and $(grep -c '^Setting up' "$work/apt-install.log") packages"
  echo "  Depends: $(in_root dpkg-query -W -f='${Depends}' quellorn)"

  local program
  for program in Quellorn QuellornMain quellorn-voice; do
    [ -x "$root/usr/lib/quellorn/$program" ] || fail "no /usr/lib/quellorn/$program"
  done
  [ "$(readlink "$root/usr/lib/quellorn/strings.ini")" = /etc/quellorn/strings.ini ] ||
    fail "strings.ini beside the programs is not a link to /etc/quellorn/strings.ini"
  in_root dpkg-query -W -f='${Conffiles}' quellorn | grep -q '^ /etc/quellorn/strings.ini ' ||
    fail "/etc/quellorn/strings.ini is not a conffile"
  [ -d "$root/var/www/html" ] || fail "no output root /var/www/html"
  in_root dpkg -L quellorn > "$work/package-files"
  check_manual_pages
  list_root > "$work/after-install"
  pass "programs in /usr/lib/quellorn, settings linked to the conffile, /var/www/html present"

  unshare --net --pid --fork --mount-proc "$0" --inside serve "$work" "$deb"

  # A reinstall keeps the operator's settings, as a conffile's upgrade does.
  in_root apt-get install -y -q --reinstall "/tmp/$(basename "$deb")" > "$work/apt-reinstall.log"
  grep -q $'^Port=18301\r$' "$root/etc/quellorn/strings.ini" || fail "a reinstall lost the change"
  pass "a reinstall keeps the changed /etc/quellorn/strings.ini"

  # The service, registered by the installed host (no systemd runs here, so nothing starts).
  in_root /usr/lib/quellorn/QuellornMain /install
  grep -qF 'ExecStart="/usr/lib/quellorn/QuellornMain"' "$root/etc/systemd/system/Service1.service" ||
    fail "the unit does not run the installed host"
  [ -L "$root/etc/systemd/system/multi-user.target.wants/Service1.service" ] || fail "no wants link"
  pass "QuellornMain /install registers the installed host"

  in_root apt-get remove -y -q quellorn > "$work/apt-remove.log"
  [ ! -e "$root/usr/lib/quellorn" ] || fail "remove left /usr/lib/quellorn"
  [ ! -e "$root/etc/systemd/system/Service1.service" ] || fail "remove left the unit"
  [ ! -L "$root/etc/systemd/system/multi-user.target.wants/Service1.service" ] ||
    fail "remove left the wants link"
  [ -f "$root/etc/quellorn/strings.ini" ] || fail "remove took the settings, which only purge may"
  pass "remove takes the programs, the unit and its link, and keeps /etc/quellorn"

  in_root apt-get purge -y -q quellorn > "$work/apt-purge.log"
  [ ! -e "$root/etc/quellorn" ] || fail "purge left /etc/quellorn"
  [ -z "$(in_root dpkg-query -W -f='${db:Status-Status}' quellorn 2>/dev/null)" ] ||
    [ "$(in_root dpkg-query -W -f='${db:Status-Status}' quellorn)" = not-installed ] ||
    fail "dpkg still knows the package"
  check_left
  pass "purge leaves nothing of the package but the audio files it wrote"
}

# What purge leaves: nothing that appeared since the installation but the converted audio, and
# none of the package's own paths but folders that still hold someone else's files.
check_left() {
  local after new path
  after=$(list_root)
  new=$(comm -13 "$work/after-install" <(echo "$after") |
        grep -vxF -e ./var/www/html/hello.txt.MP3 -e ./var/www/html/hello.txt.OGG || true)
  [ -z "$new" ] || fail "left behind after purge: $new"
  while read -r path; do
    [ -e "$root$path" ] || continue
    [ -d "$root$path" ] && [ -n "$(ls -A "$root$path")" ] && continue
    fail "purge left the package's $path"
  done < "$work/package-files"
  echo "  still there (the audio written): $(cd "$root" && ls var/www/html | tr '\n' ' ')"
}

if [ -n "${inside:-}" ]; then
  stage=$1 work=$2 deb=$3 root=$2/root
  "$stage"
  exit 0
fi

build=$(usage_folder "${1:-$top/build}" "build folder")
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and namespaces need it)"
cmake --build "$build" --target package > /dev/null
deb=$(ls "$build"/quellorn_*_amd64.deb)
[ "$(wc -l <<<"$deb")" -eq 1 ] || fail "more than one package in $build: $deb"

work=$(mktemp -d /var/tmp/quellorn-package-test-XXXXXX)
root=$work/root
# The mounts live in the namespaces and end with them, so nothing is mounted here any more.
trap 'rm -rf --one-file-system "$work"' EXIT
start=$(date +%s)
check_lintian
check_hardening
make_debian_root "$root" "$work/debootstrap.log" || fail "debootstrap"
cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
pass "a fresh Debian 12 root in $(( $(date +%s) - start )) s"

unshare --mount --fork "$0" --inside install_and_remove "$work" "$deb"
echo "package_test: done in $(( $(date +%s) - start )) s"
echo "package_test: $(passed) passed, 0 failed"
