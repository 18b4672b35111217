#!/usr/bin/env bash
# Every script of the tree that a user runs, as a newcomer first calls it: -h and --help print its
# own usage on standard output with status 0; an unknown option, too many arguments, a missing
# required argument or a folder that is not there print a message and the usage on standard
# error with status 2, and nothing on standard output. None of it may make or start anything: the
# scripts run from a copy of the tree made of links, whose top must hold nothing new afterwards
# (a sanitizer's or fuzzer's build folder, say), and each has 60 s. The benchmarks have
# tests/bench/bench_usage_test.sh.
# Usage: tests/scripts_usage_test.sh <build folder>
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tests/scripts_usage_test.sh <build folder>"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
[ $# -eq 1 ] || usage_error "no build folder given (the folder the tree was built in, build)"
build=$(usage_folder "$1" "build folder")

work=$(mktemp -d /tmp/quellorn-scripts-usage-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/top" "$work/empty"
for entry in "$top"/*; do ln -s "$entry" "$work/top/${entry##*/}"; done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What a script may have made: the copy's top, and the package and image tests' scratch folders.
made() { { ls -A "$work/top"; ls -d /var/tmp/quellorn-* 2>/dev/null || true; } | sort; }

# expect <status> <what standard error must say, or "usage" for --help> <command line...>:
# the command line, run from the copy's top, with VAR=value words first for its environment.
expect() {
  local status=$1 said=$2 before after out err got
  shift 2
  before=$(made)
  got=0
  (cd "$work/top" && exec timeout 60 env "$@" >"$work/out" 2>"$work/err") || got=$?
  after=$(made)
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  local what="$*"
  [ "$got" -eq "$status" ] || fail "$what: status $got, not $status; said: $out $err"
  [ "$before" = "$after" ] || fail "$what: made $(comm -13 <(echo "$before") <(echo "$after"))"
  if [ "$said" = usage ]; then
    # The script's own usage: its first line names the script as it was called.
    local script
    for script in "$@"; do [[ $script == *=* ]] || break; done
    [[ $(head -n 1 <<< "$out") == "usage: $script"* ]] ||
      fail "$what: standard output does not begin 'usage: $script': $out"
    [ -z "$err" ] || fail "$what: said on standard error: $err"
  else
    grep -q '^usage: ' <<< "$err" || fail "$what: no usage on standard error: $err"
    grep -qF -- "$said" <<< "$err" || fail "$what: standard error does not say '$said': $err"
    [ -z "$out" ] || fail "$what: said on standard output: $out"
  fi
}

# script | most arguments it takes | what it says when its required argument is missing, if any
scripts=(
  "scripts/setup.sh|0|"
  "scripts/test.sh|1|"
  "scripts/run.sh|0|"
  "scripts/lint.sh|1|"
  "scripts/sanitize.sh|0|"
  "scripts/fuzz.sh|0|"
  "scripts/screenshot.sh|2|no picture file given"
  "tests/readme_examples_test.sh|2|no build folder given"
  "tests/scripts_usage_test.sh|1|no build folder given"
  "tests/configure_test.sh|0|"
  "tests/bench/bench_usage_test.sh|1|no build folder given"
  "tests/cluster/cluster_test.sh|1|no bin folder given"
  "tests/docs/read_along_test.sh|1|no bin folder given"
  "tests/server/operator_view_test.sh|1|no bin folder given"
  "tests/packaging/manual_pages_test.sh|1|no folder of manual pages given"
  "tests/packaging/package_test.sh|1|"
  "tests/packaging/container_test.sh|1|"
  "packaging/container/make_image.sh|2|"
  "tests/docs/byte_range_server.py|2|the following arguments are required: port, folder"
)
for row in "${scripts[@]}"; do
  IFS='|' read -r script most missing <<< "$row"
  failed_before=$failures
  expect 0 usage "$script" --help
  expect 0 usage "$script" -h
  [ -z "$missing" ] || expect 2 "$missing" "$script"
  # Python's parser names a missing argument before an unknown option: the server's are given.
  given=()
  [[ $script != *.py ]] || given=(8080 "$work/empty")
  expect 2 --no-such-option "$script" "${given[@]}" --no-such-option
  too_many=()
  for _ in $(seq 0 "$most"); do too_many+=("$work/empty/a.png"); done
  expect 2 "${script##*/}" "$script" "${too_many[@]}"
  [ "$failures" -ne "$failed_before" ] || echo "ok: $script"
done

# The folders, files and settings a script is given, when they are not there or not right.
nowhere=/nonexistent-folder
failed_before=$failures
expect 2 "no build folder $nowhere" scripts/lint.sh "$nowhere"
expect 2 "is not configured" scripts/lint.sh "$work/empty"
expect 2 "SANITIZE must be asan, tsan or all, not 'thread'" SANITIZE=thread scripts/sanitize.sh
expect 2 "FUZZ_SECONDS must be a whole number above 0, not '1m'" FUZZ_SECONDS=1m scripts/fuzz.sh
expect 2 "no build folder $nowhere" tests/readme_examples_test.sh "$nowhere"
expect 2 "no README file $nowhere/README.md" tests/readme_examples_test.sh "$build" \
  "$nowhere/README.md"
expect 2 "no bin folder $nowhere" tests/cluster/cluster_test.sh "$nowhere"
expect 2 "no bin folder $nowhere" tests/docs/read_along_test.sh "$nowhere"
expect 2 "no bin folder $nowhere" tests/server/operator_view_test.sh "$nowhere"
expect 2 "no folder $nowhere" tests/packaging/manual_pages_test.sh "$nowhere"
expect 2 "no build folder $nowhere" tests/packaging/package_test.sh "$nowhere"
expect 2 "no stage rm" tests/packaging/package_test.sh --inside rm "$work/empty" "$work/empty"
expect 2 "no build folder $nowhere" tests/packaging/container_test.sh "$nowhere"
expect 2 "no build folder $nowhere" packaging/container/make_image.sh "$nowhere"
expect 2 "no folder $nowhere" tests/docs/byte_range_server.py 8080 "$nowhere"
expect 2 "invalid int value" tests/docs/byte_range_server.py http "$work/empty"
[ "$failures" -ne "$failed_before" ] || echo "ok: wrong folders, files and settings"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "every script answers --help and refuses what it cannot take"
