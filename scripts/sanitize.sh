#!/usr/bin/env bash
# The test suite under the sanitizers, each in a build folder of its own:
#   build-asan: every test under AddressSanitizer with UndefinedBehaviorSanitizer;
#   build-tsan: the tests labelled "tsan" (the HTTP component, the ConversionDefaults copy, the
#               engine's concurrency, ...) under ThreadSanitizer; only their targets are built.
# The first report of any sanitizer ends that test program with a failure, so the script fails.
# Leaks are reported too; scripts/lsan.supp silences only third-party libraries.
#
# SANITIZE: "asan", "tsan" or "all" (default) to choose the runs.
# QUELLORN_JOBS: compilers and tests at once (default 2).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/sanitize.sh   (no arguments; SANITIZE=asan, tsan or all chooses the runs)"
. "$top/scripts/arguments.sh"
take_arguments 0 "$@"
which=${SANITIZE:-all}
jobs=${QUELLORN_JOBS:-2}
# Any other name would run nothing and pass.
case $which in
  all|asan|tsan) ;;
  *) usage_error "SANITIZE must be asan, tsan or all, not '$which'" ;;
esac

# Warnings are not errors here: the sanitizers' instrumentation makes g++ report false
# -Wmaybe-uninitialized inside the standard library (std::regex, for one), and the normal build
# already holds every warning to -Werror.
configure() {
  local folder=$1 sanitizers=$2
  cmake -S "$top" -B "$top/$folder" -G Ninja -DQUELLORN_WERROR=OFF -DQUELLORN_BUILD_BENCH=OFF \
    -DQUELLORN_SANITIZE="$sanitizers" -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" \
    -DCMAKE_C_FLAGS="-fno-sanitize-recover=all" >/dev/null
}

if [ "$which" = all ] || [ "$which" = asan ]; then
  configure build-asan address,undefined
  # Every test runs here, and the tests that run the programs need them (the cluster test, the
  # manual pages); only the benchmarks are left out, by the configuration.
  cmake --build "$top/build-asan" -j"$jobs"
  ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs"
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  configure build-tsan thread
  # The test programs are named as their tests; building them brings what they depend on.
  mapfile -t targets < <(ctest --test-dir "$top/build-tsan" -L tsan -N |
                         sed -n 's/^ *Test *#[0-9]*: *\([A-Za-z0-9_]*\)$/\1/p')
  if [ ${#targets[@]} -eq 0 ]; then
    echo "sanitize: no test carries the tsan label" >&2
    exit 1
  fi
  echo "sanitize: ThreadSanitizer on ${targets[*]}"
  cmake --build "$top/build-tsan" -j"$jobs" --target "${targets[@]}"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$top/build-tsan" -L tsan --output-on-failure -j"$jobs"
fi
