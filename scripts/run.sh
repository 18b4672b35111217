#!/usr/bin/env bash
# Sets up the machine, builds Quellorn and runs the speech server in the foreground.
set -euo pipefail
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
