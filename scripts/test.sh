#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, then
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the multi-thread tests under ThreadSanitizer, the fuzz targets for a short
# time; it checks the sources' format first and runs clang-tidy over them.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

step "checking that the sources keep the repository's .clang-format"
(cd "$ROOT" && git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror) \
    || fail "format: clang-format -i the files named above"

# Postfix as a client of the TLS tests: a private instance each time, no mail system.
install_postfix
step "fetching Exim's binary"
fetch_exim
step "installing the web tests' npm packages"
install_web_test_packages

step "building the tests"
# The Python module is built (and its tests run) here, never skipped.
configure_and_build "$ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVT_BUILD_PYTHON=ON
step "running the tests"
ctest --test-dir "$ROOT/build/test" -j "$JOBS" --output-on-failure --timeout 600 \
    || fail "tests"

step "building the tests with AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DOVT_SANITIZE=ON
step "running the tests under the sanitizers"
# Three tests of outside programs run in the normal build only: what they
# drive of ours runs under the sanitizers in other tests (the TLS listener in
# the other TlsClients tests and the TLS fuzzer, the capture mode's page and
# API in the Capture.api tests), and under them they only took CI time:
# testssl.sh's hundreds of handshakes, Chromium and Node.js.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$ROOT/build/asan" -j "$JOBS" --output-on-failure --timeout 900 \
    -E '^(TlsClients\.TestsslFindsNothing|Capture\.Web\..*)$' \
    || fail "tests under the sanitizers"

# Only what runs on several threads is built and run under ThreadSanitizer:
# the component's multi-thread tests, the host program with its test of
# --threads and its AUTH tests (password checks on a pool, completed from
# there), and its hand-off targets (worker threads and their callbacks).
# The rest runs on one thread and would only cost CI time. The host
# program's tests only start it and talk to it: the normal build's test
# program runs them against the program built with ThreadSanitizer.
step "building the multi-thread tests with ThreadSanitizer"
cmake -S "$ROOT" -B "$ROOT/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVT_TSAN=ON \
    >/dev/null || fail "configuring $ROOT/build/tsan"
ninja -C "$ROOT/build/tsan" -j "$JOBS" threads_tests handoff_tests ovt-smtpd \
    || fail "building the multi-thread tests"
step "running the multi-thread tests under ThreadSanitizer"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$ROOT/build/tsan/tests/threads_tests" || fail "multi-thread tests under ThreadSanitizer"
OVT_BUILD_DIR="$ROOT/build/tsan" "$ROOT/build/test/tests/tools_tests" \
    --gtest_filter='ScalingOut.Threads*:HostLimits.PerAddress*:HostSignals.Sigterm*:HostAuth.*' \
    || fail "ovt-smtpd --threads and AUTH under ThreadSanitizer"
"$ROOT/build/tsan/tests/handoff_tests" || fail "hand-off targets under ThreadSanitizer"
# The capture mode's HTTP workers, indexer and SMTP loop share the index and the counters.
(cd "$ROOT/tests/capture" && OVT_BUILD_DIR="$ROOT/build/tsan" PYTHONDONTWRITEBYTECODE=1 \
    python3 -m unittest api_test) || fail "the capture mode under ThreadSanitizer"
unset TSAN_OPTIONS

# clang-tidy runs beside the fuzz targets, which take one core each in turn
# for a fixed time; niced, it takes what the fuzzing leaves. It runs in a
# process group of its own, which a failure of the fuzzing ends.
mkdir -p "$ROOT/build"
tidy_log="$ROOT/build/tidy-run.log"
step "running clang-tidy beside the fuzzing (its output: $tidy_log)"
setsid nice -n 10 bash "$ROOT/scripts/tidy.sh" >"$tidy_log" 2>&1 &
tidy_pid=$!
trap 'kill -- "-$tidy_pid" 2>/dev/null || true' EXIT

# Thirty seconds a target keeps CI within its time on two cores.
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash "$ROOT/scripts/fuzz.sh"

tidy_rc=0
wait "$tidy_pid" || tidy_rc=$?
trap - EXIT
cat "$tidy_log"
[ "$tidy_rc" -eq 0 ] || fail "clang-tidy"
step "all tests passed"
