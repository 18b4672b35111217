#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Run from anywhere, as root on a
# fresh machine (the setup step installs packages).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake -S . -B build -G Ninja -DQUELLORN_WERROR=ON
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2
# The house style's tools: clang-format and clang-tidy, every finding an error.
./scripts/lint.sh build
# The same tests under the sanitizers, then the fuzzers, each in build folders of their own.
./scripts/sanitize.sh
./scripts/fuzz.sh
# The Debian package checked by lintian and hardening-check, then installed, used, removed and
# purged on a fresh Debian root; then the container image made from the same bare root (kept
# in the build folder, so that debootstrap runs once) and run with podman.
export QUELLORN_TEST_ROOT_CACHE=${QUELLORN_TEST_ROOT_CACHE:-$top/build/bookworm-root.tar}
tests/packaging/package_test.sh build
tests/packaging/container_test.sh build
