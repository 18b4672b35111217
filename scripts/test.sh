#!/usr/bin/env bash
# Builds and tests. Run from anywhere.
#
#   scripts/test.sh --quick   the loop for someone changing code: configure (once), build and run
#                             CTest in build/, nothing else. No root, no network.
#   scripts/test.sh           the full run that CI calls, as root on a fresh machine: setup,
#                             build, CTest, lint, both sanitizer trees, the fuzzers, the Debian
#                             package on a fresh Debian root and the container image.
#
# QUELLORN_JOBS: how many compilers and tests run at once (default: 2 for the full run, every
# core for --quick).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# One argument at most, and only one it knows: anything else is refused, not ignored.
usage="usage: scripts/test.sh [--quick]"
quick=false
case "$#:${1:-}" in
  0:) ;;
  1:--quick) quick=true ;;
  1:-h|1:--help) echo "$usage"; exit 0 ;;
  *) echo "test.sh: unknown arguments: $*" >&2; echo "$usage" >&2; exit 2 ;;
esac
if $quick; then jobs=${QUELLORN_JOBS:-$(nproc)}; else jobs=${QUELLORN_JOBS:-2}; fi
export QUELLORN_JOBS=$jobs

build_and_test() {
  # A configured folder takes a second to check again; the build then redoes only what changed.
  cmake -S . -B build -G Ninja -DQUELLORN_WERROR=ON >/dev/null
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs"
}

if $quick; then
  build_and_test
  exit
fi

./scripts/setup.sh
build_and_test
# The house style's tools: clang-format and clang-tidy, every finding an error.
./scripts/lint.sh build
# The same tests under the sanitizers, then the fuzzers, each in build folders of their own that
# build only what they run.
./scripts/sanitize.sh
./scripts/fuzz.sh
# The Debian package checked by lintian and hardening-check, then installed, used, removed and
# purged on a fresh Debian root; then the container image made from the same bare root (kept
# in the build folder, so that debootstrap runs once and later runs reuse it).
export QUELLORN_TEST_ROOT_CACHE=${QUELLORN_TEST_ROOT_CACHE:-$top/build/bookworm-root.tar}
tests/packaging/package_test.sh build
tests/packaging/container_test.sh build
