#!/usr/bin/env bash
# Sets up everything and runs every test:
#   0. the format check (clang-format, .clang-format)
#   1. optimised build of what this stage runs: the unit tests (the sanitizer stages run
#      everything); the other test programs and the benchmarks are left out to keep the run
#      short (`bash scripts/build.sh release` builds them all); then,
#      from that same build, the installation checks (tests/install/run.sh): `cmake --install`,
#      a find_package and a pkg-config consumer that get one echo, the Debian packages
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build: unit, integration and slow tests
#      (real peers: Node ws, RabbitMQ, openssl), the server's on its default back end
#   3. ThreadSanitizer build: every test, the server's on both back ends, with
#      scripts/tsan.supp (third-party code only)
#   4. libFuzzer build (clang): a short bounded run of every fuzz target
# QZV_FUZZ_SECONDS (default 15) bounds each fuzz run; QZV_SKIP_INSTALL=1 / QZV_SKIP_SANITIZE=1 /
# QZV_SKIP_TSAN=1 / QZV_SKIP_FUZZ=1 skip stages.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh || exit 1

passed=0; failed=0; failures=()
tests_passed=0; tests_failed=0
# Each stage's heading says how long the run has taken so far, so a slow stage shows in the log.
stage() { echo; echo "=== $* === (at ${SECONDS} s)"; }
record() { # name rc
  if [ "$2" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$1"); fi
}

# The broker for the STOMP tests: started once, stopped at the end.
export QZV_BROKER_WS_PORT="${QZV_BROKER_WS_PORT:-15674}"
broker_started=0
# The soak test's two-node cluster (scripts/soak-cluster.sh) is started by the first soak test
# and kept for the next stage; it is stopped here too.
cleanup() {
  [ "$broker_started" = 1 ] && bash scripts/broker.sh stop >/dev/null 2>&1
  bash scripts/soak-cluster.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
if bash scripts/broker.sh start; then
  broker_started=1
  export QZV_STOMP_URL="ws://127.0.0.1:$QZV_BROKER_WS_PORT/ws"
else
  echo "test: the broker did not start; the STOMP broker tests will fail" >&2
fi
export QZV_REQUIRE_PEERS=1

run_ctest() { # builddir name [ctest arguments...]
  local dir="$1" name="$2"; shift 2
  local log="$here/$dir/ctest.log"
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j2 "$@" 2>&1 | tee "$log" | grep -E -v '^\s+(Start|[0-9]+/[0-9]+ Test)' )
  local rc=${PIPESTATUS[0]}
  local summary; summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  echo "$summary"
  if [ -n "$summary" ]; then
    local total bad
    total=$(echo "$summary" | sed -E 's/.*out of ([0-9]+).*/\1/')
    bad=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
    tests_passed=$((tests_passed + total - bad)); tests_failed=$((tests_failed + bad))
  fi
  record "$name" "$rc"
}

stage "format check (clang-format)"
# Every C++ file of the tree is as .clang-format lays it out; `bash scripts/format.sh` fixes it.
if bash scripts/format.sh --check; then record "format check" 0; else record "format check" 1; fi

stage "optimised build"
# The optimised (g++) and fuzz (clang) builds treat compiler warnings as errors; the sanitizer
# builds do not, as instrumentation makes g++ warn falsely about uninitialised reads.
# Only the targets this stage uses; installing must not build the rest first.
if QZV_WERROR=ON QZV_BENCH=OFF QZV_CMAKE_ARGS=-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    bash scripts/build.sh release unit_tests qzvSTOMPClient qzvWebSockets qzv_manpage; then
  run_ctest build "unit tests (optimised)" -L unit
else
  record "build (optimised)" 1
fi

if [ "${QZV_SKIP_INSTALL:-0}" != 1 ]; then
  stage "installation (cmake --install, consumers, Debian packages)"
  # From the optimised build, not built again: an installed prefix, two consumer programs built
  # against it (find_package, pkg-config), the two .deb files unpacked into a throw-away root.
  bash tests/install/run.sh build 2>&1 | tee build/install-checks.log
  rc=${PIPESTATUS[0]}
  summary=$(grep -E '^install: [0-9]+ passed, [0-9]+ failed' build/install-checks.log | tail -n 1)
  if [ -n "$summary" ]; then
    tests_passed=$((tests_passed + $(echo "$summary" | sed -E 's/install: ([0-9]+) passed.*/\1/')))
    tests_failed=$((tests_failed + $(echo "$summary" | sed -E 's/.* ([0-9]+) failed/\1/')))
  fi
  record "installation checks" "$rc"
fi

if [ "${QZV_SKIP_SANITIZE:-0}" != 1 ]; then
  stage "sanitizer build (ASan + UBSan)"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  if bash scripts/build.sh sanitize; then run_ctest build-sanitize "tests (sanitizers)" -LE "epoll|soak"; else record "build (sanitizers)" 1; fi
fi

if [ "${QZV_SKIP_TSAN:-0}" != 1 ]; then
  stage "ThreadSanitizer build"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp"
  if bash scripts/build.sh tsan; then run_ctest build-tsan "tests (ThreadSanitizer)" -LE soak; else record "build (ThreadSanitizer)" 1; fi
  unset TSAN_OPTIONS
fi

if [ "${QZV_SKIP_FUZZ:-0}" != 1 ]; then
  stage "fuzzing (libFuzzer, bounded)"
  if QZV_WERROR=ON bash scripts/build.sh fuzz; then
    secs="${QZV_FUZZ_SECONDS:-15}"
    for f in build-fuzz/fuzz/*_fuzzer; do
      [ -x "$f" ] || continue
      name=$(basename "$f" _fuzzer)
      corpus="build-fuzz/corpus/$name"; mkdir -p "$corpus"
      echo "fuzz: $name for ${secs}s"
      "$f" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
           "$corpus" "fuzz/seeds/$name" >"build-fuzz/$name.log" 2>&1
      rc=$?
      [ "$rc" = 0 ] || tail -n 40 "build-fuzz/$name.log"
      record "fuzz $name" "$rc"
      if [ "$rc" = 0 ]; then tests_passed=$((tests_passed + 1)); else tests_failed=$((tests_failed + 1)); fi
    done
  else
    record "build (fuzz)" 1
  fi
fi

echo
echo "run: ${SECONDS} s"
[ "${#failures[@]}" -gt 0 ] && printf 'failed: %s\n' "${failures[@]}"
echo "stages: $passed passed, $failed failed"
echo "tests: $tests_passed passed, $tests_failed failed"
[ "$failed" = 0 ]
