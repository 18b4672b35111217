#!/usr/bin/env bash
# A fresh configure of the tree, as a newcomer's first cmake runs it, in a scratch folder: it must
# not report any package as missing ("Could NOT find ..."), since a user cannot tell such a line
# from a real fault. Qt6Gui's search for libxkbcommon's headers, which only its private module
# needs, once gave one (CMakeLists.txt turns that search off).
# Usage: tests/configure_test.sh   (no arguments)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tests/configure_test.sh   (no arguments)"
. "$top/scripts/arguments.sh"
take_arguments 0 "$@"

work=$(mktemp -d /tmp/quellorn-configure-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The tests and benchmarks are left out: they find nothing the programs do not, but GTest.
cmake -S "$top" -B "$work/build" -G Ninja -DQUELLORN_BUILD_TESTS=OFF > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "configure_test: FAIL: cmake failed"; exit 1; }
if grep -i 'could not find' "$work/configure.log"; then
  echo "configure_test: FAIL: a fresh configure reports the lines above"
  exit 1
fi
echo "configure_test: a fresh configure reports no package missing"
