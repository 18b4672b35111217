#!/usr/bin/env bash
# Sets up the machine, builds Quellorn and runs the speech server in the foreground.
set -euo pipefail
usage="usage: scripts/run.sh   (no arguments; as root the first time, to install the packages)"
case "$#:${1:-}" in
  0:) ;;
  1:-h|1:--help) echo "$usage"; exit 0 ;;
  *) echo "run.sh: unknown arguments: $*" >&2; echo "$usage" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j2
if [ ! -x build/bin/Quellorn ]; then
  echo "run: the Quellorn program is not built yet" >&2
  exit 1
fi
exec build/bin/Quellorn
