#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, then
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the multi-thread tests under ThreadSanitizer.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# Postfix as a client of the TLS tests: a private instance each time, no mail system.
install_postfix

step "building the tests"
configure_and_build "$ROOT/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "running the tests"
ctest --test-dir "$ROOT/build/test" -j "$JOBS" --output-on-failure --timeout 600 \
    || fail "tests"

step "building the tests with AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DOVT_SANITIZE=ON
step "running the tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$ROOT/build/asan" -j "$JOBS" --output-on-failure --timeout 900 \
    || fail "tests under the sanitizers"

# Only what runs on several threads is built and run under ThreadSanitizer:
# the component's multi-thread tests, and the host program with its test of
# --threads. The rest runs on one thread and would only cost CI time.
step "building the multi-thread tests with ThreadSanitizer"
cmake -S "$ROOT" -B "$ROOT/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVT_TSAN=ON \
    >/dev/null || fail "configuring $ROOT/build/tsan"
ninja -C "$ROOT/build/tsan" threads_tests tools_tests ovt-smtpd \
    || fail "building the multi-thread tests"
step "running the multi-thread tests under ThreadSanitizer"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$ROOT/build/tsan/tests/threads_tests" || fail "multi-thread tests under ThreadSanitizer"
OVT_BUILD_DIR="$ROOT/build/tsan" "$ROOT/build/tsan/tests/tools_tests" \
    --gtest_filter='ScalingOut.Threads*' || fail "ovt-smtpd --threads under ThreadSanitizer"
unset TSAN_OPTIONS

# Thirty seconds a target keeps CI within its time on two cores.
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash "$ROOT/scripts/fuzz.sh"
step "all tests passed"
