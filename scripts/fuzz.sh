#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time. Every target
# starts from a copy of its corpus in a temporary directory, so a run never
# writes into the repository. Exits non-zero when any target reports a
# finding; the inputs that caused it are kept in the build directory under
# findings/<target>/.
#
#   FUZZ_SECONDS    seconds per target (default 60)
#   FUZZ_TARGETS    the targets to run, e.g. "session_fuzzer base64_fuzzer" (default all)
#   FUZZ_BUILD_DIR  the build directory (default build/fuzz)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}"

ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for source in "$ROOT"/tests/fuzz/*_fuzzer.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi

# Only the targets and the libraries they are linked with: the host program
# is not fuzzed here.
step "building the fuzz targets with clang and the sanitizers"
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOVT_SANITIZE=ON -DOVT_BUILD_FUZZERS=ON -DOVT_BUILD_TESTS=OFF \
    >/dev/null || fail "configuring $build"
ninja -C "$build" -j "$JOBS" "${targets[@]}" || fail "building $build"

# Longest input per target: long enough for the lines the connection cuts
# (32700 bytes) where lines matter, short elsewhere to keep runs fast.
max_len() {
    case "$1" in
        line_assembly_fuzzer) echo 70000 ;;
        session_fuzzer | auth_exchange_fuzzer) echo 40000 ;;
        *) echo 8192 ;;
    esac
}

work="$(mktemp -d "${TMPDIR:-/tmp}/ovt-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$build/findings"

failed=()
summary=()
for target in "${targets[@]}"; do
    program="$build/tests/fuzz/$target"
    [ -x "$program" ] || fail "no fuzz target $target in $build"
    dir="$work/$target"
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
    cp "$ROOT/tests/fuzz/corpus/$target/"* "$dir/corpus/" 2>/dev/null || true

    step "fuzzing $target for $seconds s"
    rc=0
    (cd "$dir" && TMPDIR="$dir/tmp" \
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$program" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
        -timeout=30 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        "$dir/corpus" >"$dir/log" 2>&1) || rc=$?

    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
    if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$dir/artifacts")" ]; then
        failed+=("$target")
        summary+=("$(printf '%-26s FINDING (exit %s)' "$target" "$rc")")
        printf '%s\n' "--- last lines of the $target log ---" >&2
        tail -n 60 "$dir/log" >&2
        mkdir -p "$build/findings/$target"
        cp "$dir/artifacts/"* "$build/findings/$target/" 2>/dev/null || true
    else
        summary+=("$(printf '%-26s %12s executions in %s s' "$target" "${runs:-?}" "$seconds")")
    fi
done

step "fuzzing summary"
printf '    %s\n' "${summary[@]}"
[ ${#failed[@]} -eq 0 ] || fail "findings in: ${failed[*]} (inputs in $build/findings)"
