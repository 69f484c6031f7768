#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the project's own
# sources: every translation unit of src/, tests/, tools/ and bench/, and the
# project's headers they include (never the system's). The compile commands
# come from a clang configuration of its own, made without building anything;
# the files are checked in parallel. Exits non-zero on any finding.
#
#   TIDY_BUILD_DIR  the configuration's directory (default build/tidy)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="${TIDY_BUILD_DIR:-$ROOT/build/tidy}"

ensure_packages "${BUILD_PACKAGES[@]}" clang clang-tidy

step "configuring $build for clang-tidy"
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DOVT_BUILD_TESTS=ON -DOVT_BUILD_FUZZERS=ON -DOVT_BUILD_BENCH=ON \
    >/dev/null || fail "configuring $build"

step "running clang-tidy"
root_re="$(printf '%s' "$ROOT" | sed 's/[][\.^$*+?(){}|]/\\&/g')"
run-clang-tidy -p "$build" -j "$JOBS" -quiet \
    -header-filter="^$root_re/(src|include|tests|tools|bench)/" \
    "^$root_re/(src|tests|tools|bench)/" >"$build/tidy.log" 2>&1 || {
    sed 's/\x1b\[[0-9;]*m//g' "$build/tidy.log" | grep -E -A3 '(warning|error):' >&2 \
        || tail -n 60 "$build/tidy.log" >&2
    fail "clang-tidy (the whole log: $build/tidy.log)"
}
step "clang-tidy found nothing ($SECONDS s)"
