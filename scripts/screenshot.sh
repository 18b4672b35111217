#!/usr/bin/env bash
# Takes a picture of the speech server's window: runs the built Quellorn under a virtual X server
# (Xvfb) from a scratch folder with settings of its own, grabs the window's area of the screen
# with FFmpeg and writes it, as PNG, where its first argument says. The README's picture is
# docs/window.png, which is tracked: it is replaced only when named
# (scripts/screenshot.sh docs/window.png).
#
# Usage: scripts/screenshot.sh <picture file, ending in .png> [bin folder, default build/bin]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/screenshot.sh <picture file, ending in .png> [bin folder, default build/bin]"
refuse() { { echo "screenshot.sh: $1"; echo "$usage"; } >&2; exit 2; }
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
  "") refuse "no picture file given" ;;
  *.png) [ $# -le 2 ] && [ ! -d "$1" ] || refuse "unknown arguments: $*" ;;
  *) refuse "unknown arguments: $*" ;;
esac
output=$1
bin=${2:-$top/build/bin}

if [ ! -x "$bin/Quellorn" ]; then
  echo "screenshot: $bin/Quellorn is not built" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/quellorn-screenshot-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cp "$bin/Quellorn" "$bin/quellorn-voice" "$scratch/"

# With no window manager there is no frame: the client area stands at the window's place on the
# screen, 337, 278, and is 444 x 255. The grab waits until the server listens, which it does once
# the window is built; a server that never listens (its port was taken, and the bind error's box
# would cover the window) takes no picture, and the grab exits 3.
cat >"$scratch/grab.sh" <<'GRAB'
#!/usr/bin/env bash
set -euo pipefail
cd "$1"
./Quellorn >quellorn.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then
    sleep 1  # the first paint
    ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size 444x255 \
      -i "$DISPLAY+337,278" -frames:v 1 "$3"
    exit 0
  fi
  sleep 0.1
done
exit 3
GRAB
chmod +x "$scratch/grab.sh"

mkdir -p "$(dirname "$output")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
# The picture shows the usual port; one that is still held (a connection that has just closed
# keeps its port for a while) gives way to the next.
for port in $(seq 8080 8099); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi  # another server's
  printf '[Common]\r\nPort=%s\r\n' "$port" >"$scratch/strings.ini"
  status=0
  xvfb-run -a -s "-screen 0 1024x768x24" "$scratch/grab.sh" "$scratch" "$port" \
    "$scratch/window.png" || status=$?
  if [ "$status" -eq 0 ]; then
    mv "$scratch/window.png" "$output"
    echo "screenshot: wrote $output (port $port)"
    exit 0
  fi
  [ "$status" -eq 3 ] || exit "$status"
done
echo "screenshot: no free port from 8080 to 8099" >&2
exit 1
