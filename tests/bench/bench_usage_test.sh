#!/usr/bin/env bash
# Every benchmark program and script as a newcomer first calls it: --help and -h print its usage on
# standard output with status 0; an unknown option, too many arguments or a folder without a build
# print the usage on standard error, and nothing on standard output, with status 2, and leave
# nothing behind in /tmp. No benchmark runs. (tests/scripts_usage_test.sh does the same for the
# tree's other scripts.)
# Usage: tests/bench/bench_usage_test.sh <build folder>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: tests/bench/bench_usage_test.sh <build folder>"
. "$top/scripts/arguments.sh"
take_arguments 1 "$@"
[ $# -eq 1 ] || usage_error "no build folder given (the folder the benchmarks were built in, build)"
build=$(usage_folder "$1" "build folder")
said=$(mktemp /tmp/quellorn-usage-said-XXXXXX)
trap 'rm -f "$said"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What the benchmarks make in /tmp, by their folders' names. find fails when an entry of /tmp
# goes while it reads the folder (another test's, removed at that moment); what it listed stands.
leftovers() {
  { find /tmp -maxdepth 1 \( -name 'quellorn-bench-*' -o -name 'quellorn-cores-*' \
    -o -name 'quellorn-hostile-*' -o -name 'quellorn-ab-*' -o -name 'quellorn-load-*' \
    -o -name 'quellorn-memory-*' -o -name 'quellorn-text-memory-*' -o -name 'quellorn-text-files-*' \
    -o -name 'quellorn-cluster-bench-*' -o -name 'quellorn-voice-bench-*' \
    -o -name 'quellorn-marks-bench-*' -o -name 'quellorn-lexicon-*' \
    -o -name 'quellorn-operator-bench-*' -o -name 'quellorn-metrics-bench-*' \) 2>/dev/null || true; } | sort
}

# check <name> <wrong arguments...> -- <command...>: the command with --help and with -h, then with
# each set of wrong arguments (one argument of check each, its words split at its blanks).
check() {
  local name=$1 wrong=() command=() out err status
  shift
  while [ "$1" != -- ]; do wrong+=("$1"); shift; done
  shift
  command=("$@")
  local help
  for help in --help -h; do
    out=$("${command[@]}" "$help" 2>/dev/null) && status=0 || status=$?
    [ "$status" -eq 0 ] || fail "$name $help: status $status"
    grep -qi '^usage:' <<< "$out" || fail "$name $help: no usage on standard output: $out"
  done
  local args
  for args in "${wrong[@]}"; do
    local before after
    before=$(leftovers)
    read -r -a list <<< "$args"
    err=$("${command[@]}" "${list[@]}" 2>&1 >"$said") && status=0 || status=$?
    after=$(leftovers)
    [ "$status" -eq 2 ] || fail "$name $args: status $status, not 2"
    grep -qi 'usage:' <<< "$err" || fail "$name $args: no usage on standard error: $err"
    [ ! -s "$said" ] || fail "$name $args: said on standard output: $(cat "$said")"
    [ "$before" = "$after" ] || fail "$name $args: left $(comm -13 <(echo "$before") <(echo "$after"))"
  done
  echo "ok: $name"
}

nowhere=/nonexistent-build-folder
check engine_bench --no-such-option "$nowhere" "bench/corpus 0" "a b c" -- "$build/bench/engine_bench"
check encoding_speed --no-such-option 0 "1 2" -- "$build/bench/encoding_speed"
check engine_direct --no-such-option "a b" "a xyz b" -- "$build/bench/engine_direct"
check lexicon_cost --no-such-option "$nowhere" "bench/corpus 0" "a b c" -- "$build/bench/lexicon_cost"
for script in server/cores_bench.sh server/hostile_requests.sh server/memory_bench.sh \
              server/server_bench.sh server/text_memory_bench.sh cluster/cluster_bench.sh \
              text/text_files_bench.sh marks/marks_bench.sh server/lexicon_bench.sh \
              server/lexicon_memory_bench.sh server/metrics_bench.sh; do
  check "$script" --no-such-option "$nowhere" "$build $build $build $build $build $build $build" \
    -- "$top/bench/$script"
done
check marks/marks_bench.sh "$build 0" -- "$top/bench/marks/marks_bench.sh"
check server/memory_bench.sh "$build flac" -- "$top/bench/server/memory_bench.sh"
check server/text_memory_bench.sh "$build 0" -- "$top/bench/server/text_memory_bench.sh"
check text/text_files_bench.sh "$build many" -- "$top/bench/text/text_files_bench.sh"
check server/lexicon_memory_bench.sh "$build 0" -- "$top/bench/server/lexicon_memory_bench.sh"
check server/listing_cpu_ab.sh --no-such-option "" "$build" "$build $nowhere" -- \
  "$top/bench/server/listing_cpu_ab.sh"
check server/lexicon_bench.sh "$build 0" -- "$top/bench/server/lexicon_bench.sh"
check server/operator_view_bench.sh --no-such-option "" "$build" "$build $nowhere" \
  "$build $build $build" -- "$top/bench/server/operator_view_bench.sh"
check server/load_bench.sh --no-such-option "" "$build/bin" "$build/bin $nowhere" -- \
  "$top/bench/server/load_bench.sh"
check voices/voice_bench.py --no-such-option "--build $nowhere" "--corpus $nowhere" -- \
  python3 "$top/bench/voices/voice_bench.py"
check text/one_paragraph_per_line.py --no-such-option -- \
  python3 "$top/bench/text/one_paragraph_per_line.py"
check text/visible_text.py extra -- python3 "$top/bench/text/visible_text.py"
check marks/onset_errors.py "a" "a b c" -- python3 "$top/bench/marks/onset_errors.py"

# The texts every benchmark reads lie in the tree.
for text in text_1k.txt text_20k.txt sentences.txt; do
  [ -s "$top/bench/corpus/$text" ] || fail "no bench/corpus/$text"
done

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "every benchmark answers --help and refuses wrong arguments"
