#!/usr/bin/env bash
# Every benchmark program and script as a newcomer first calls it: --help prints its usage with
# status 0; an unknown option, too many arguments or a folder without a build print the usage on
# standard error with a non-zero status, and leave nothing behind in /tmp. No benchmark runs.
# Usage: tests/bench/bench_usage_test.sh <build folder>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What the benchmarks make in /tmp, by their folders' names. find fails when an entry of /tmp
# goes while it reads the folder (another test's, removed at that moment); what it listed stands.
leftovers() {
  { find /tmp -maxdepth 1 \( -name 'quellorn-bench-*' -o -name 'quellorn-cores-*' \
    -o -name 'quellorn-hostile-*' -o -name 'quellorn-ab-*' -o -name 'quellorn-load-*' \
    -o -name 'quellorn-memory-*' -o -name 'quellorn-text-memory-*' -o -name 'quellorn-text-files-*' \
    -o -name 'quellorn-cluster-bench-*' -o -name 'quellorn-voice-bench-*' \
    -o -name 'quellorn-marks-bench-*' -o -name 'quellorn-lexicon-memory-*' \
    -o -name 'quellorn-metrics-bench-*' \) 2>/dev/null || true; } | sort
}

# check <name> <wrong arguments...> -- <command...>: the command with --help, then with each set of
# wrong arguments (separated by "|").
check() {
  local name=$1 wrong=() command=() out err status
  shift
  while [ "$1" != -- ]; do wrong+=("$1"); shift; done
  shift
  command=("$@")
  out=$("${command[@]}" --help 2>&1) && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "$name --help: status $status"
  grep -qi '^usage:' <<< "$out" || fail "$name --help: no usage in: $out"
  local args
  for args in "${wrong[@]}"; do
    local before after
    before=$(leftovers)
    read -r -a list <<< "$args"
    err=$("${command[@]}" "${list[@]}" 2>&1 >/dev/null) && status=0 || status=$?
    after=$(leftovers)
    [ "$status" -ne 0 ] || fail "$name $args: status 0"
    grep -qi 'usage:' <<< "$err" || fail "$name $args: no usage on standard error: $err"
    [ "$before" = "$after" ] || fail "$name $args: left $(comm -13 <(echo "$before") <(echo "$after"))"
  done
  echo "ok: $name"
}

nowhere=/nonexistent-build-folder
check engine_bench --no-such-option "$nowhere" "bench/corpus 0" "a b c" -- "$build/bench/engine_bench"
check encoding_speed --no-such-option 0 "1 2" -- "$build/bench/encoding_speed"
check engine_direct --no-such-option "a b" "a xyz b" -- "$build/bench/engine_direct"
for script in server/cores_bench.sh server/hostile_requests.sh server/memory_bench.sh \
              server/server_bench.sh server/text_memory_bench.sh cluster/cluster_bench.sh \
              text/text_files_bench.sh marks/marks_bench.sh server/lexicon_memory_bench.sh \
              server/metrics_bench.sh; do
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
