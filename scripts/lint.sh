#!/usr/bin/env bash
# The house style's tools over the project's own code: clang-format (every tracked C++ file must
# be formatted as .clang-format says) and clang-tidy (.clang-tidy's checks, every finding an
# error), run on the compile commands of a configured build folder.
# Usage: scripts/lint.sh [build folder]   (default: build, configured by scripts/test.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/lint.sh [build folder, default build]"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
build=$(usage_folder "${1:-$top/build}" "build folder")
[ -f "$build/compile_commands.json" ] ||
  usage_error "$build is not configured (cmake -S . -B build -G Ninja makes its compile commands)"
cd "$top"

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "lint: clang-format on ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

# The fuzzers build only in their own clang configuration, so the normal build's compile
# commands do not hold them.
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' | grep -v '^tests/fuzz/')
echo "lint: clang-tidy on ${#units[@]} files"
run-clang-tidy -p "$build" -j "$(nproc)" -quiet "${units[@]/#/$top/}" > "$build/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$build/clang-tidy.log" | grep -v 'warnings generated' | sort -u >&2
  echo "lint: clang-tidy found the above (whole log: $build/clang-tidy.log)" >&2
  exit 1
}
echo "lint: clean"
