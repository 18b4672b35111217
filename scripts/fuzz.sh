#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) in a clang configuration of their own, replays every
# seed corpus once, then fuzzes each target for a bounded time, two at a time on the two cores.
# Any finding (a broken property, a sanitizer report, a hang, a leak) fails the script; the input
# that caused it is kept under build-fuzz/findings/<fuzzer>/. A finding goes into
# tests/fuzz/corpus/<fuzzer>/ and into the unit tests of its component.
#
# FUZZ_SECONDS: wall-clock time for all fuzzing together (default 60).
# QUELLORN_JOBS: compilers and corpus replays at once (default 2); the fuzzing itself stays two at
# a time, so that FUZZ_SECONDS means the same on any machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/fuzz.sh   (no arguments; FUZZ_SECONDS=<whole seconds> for all the fuzzing, 60 unless given)"
. "$top/scripts/arguments.sh"
take_arguments 0 "$@"
build="$top/build-fuzz"
total_seconds=${FUZZ_SECONDS:-60}
jobs=${QUELLORN_JOBS:-2}
[[ $total_seconds =~ ^[1-9][0-9]*$ ]] ||
  usage_error "FUZZ_SECONDS must be a whole number above 0, not '$total_seconds'"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUELLORN_FUZZ=ON -DQUELLORN_BUILD_BENCH=OFF -DQUELLORN_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target fuzzers
ctest --test-dir "$build" -L fuzz --output-on-failure -j"$jobs"

mapfile -t fuzzers < <(find "$build/fuzz" -maxdepth 1 -type f -executable -name '*_fuzzer' | sort)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz: no fuzzers built" >&2
  exit 1
fi
# Two run at once, so each gets twice its share of the wall-clock time.
seconds=$(( total_seconds * 2 / ${#fuzzers[@]} ))
[ "$seconds" -ge 1 ] || seconds=1

# Longest input per fuzzer: room for a request line past the 16384-byte limit, for INI values
# past the 2047 characters a read returns, and for documents deep and large enough to cost the
# parsers far more than their size (the pages that once crashed or exhausted the server).
max_len() {
  case "$1" in
    http_request_fuzzer) echo 40000 ;;
    ini_file_fuzzer) echo 8192 ;;
    text_reading_fuzzer) echo 1048576 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local fuzzer=$1 name
  name=$(basename "$fuzzer")
  mkdir -p "$build/fuzz-corpus/$name" "$build/findings/$name"
  local dictionary=()
  [ -f "$top/tests/fuzz/dict/$name.dict" ] && dictionary=(-dict="$top/tests/fuzz/dict/$name.dict")
  # -timeout makes a hang a finding, -rss_limit_mb and -malloc_limit_mb a blow-up of memory;
  # leaks are findings too (libFuzzer's default).
  "$fuzzer" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=1024 "${dictionary[@]}" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name/" \
    "$build/fuzz-corpus/$name" "$top/tests/fuzz/corpus/$name" >"$build/findings/$name.log" 2>&1
}

echo "fuzz: ${#fuzzers[@]} fuzzers, ${seconds}s each, two at a time"
failed=()
pids=()
names=()
wait_for() {
  local index=$1
  if ! wait "${pids[$index]}"; then failed+=("${names[$index]}"); fi
}
for fuzzer in "${fuzzers[@]}"; do
  run_one "$fuzzer" &
  pids+=($!)
  names+=("$(basename "$fuzzer")")
  if [ ${#pids[@]} -ge 2 ] && [ $(( ${#pids[@]} % 2 )) -eq 0 ]; then
    wait_for $(( ${#pids[@]} - 2 ))
    wait_for $(( ${#pids[@]} - 1 ))
  fi
done
if [ $(( ${#pids[@]} % 2 )) -eq 1 ]; then wait_for $(( ${#pids[@]} - 1 )); fi

for name in "${names[@]}"; do
  runs=$(grep -m1 'stat::number_of_executed_units' "$build/findings/$name.log" | awk '{print $2}')
  echo "fuzz: $name: ${runs:-?} runs"
done
if [ ${#failed[@]} -ne 0 ]; then
  for name in "${failed[@]}"; do
    echo "fuzz: FINDING in $name (input kept in $build/findings/$name/):" >&2
    grep -E 'property broken|ERROR:|SUMMARY:|Test unit written' "$build/findings/$name.log" >&2 || \
      tail -n 30 "$build/findings/$name.log" >&2
  done
  exit 1
fi
echo "fuzz: no findings"
