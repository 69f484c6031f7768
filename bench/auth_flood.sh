#!/usr/bin/env bash
# Password guessers and everyone else: GUESSERS connections (default 200)
# each send a wrong AUTH once a second to a server that checks every AUTH
# with crypt(3) (a yescrypt hash, the system's default method), while another
# client's connect + EHLO + NOOP is timed. Run by hand; never part of CI.
# Appends its table to bench/RESULTS.md (section "AUTH guessers").
#
#   bash bench/auth_flood.sh [--quick]
#
# The servers run pinned to SERVER_CPUS (default 2-6: one core for the loop
# and four for the password checks), the guessers and the probe to
# LOAD_CPUS (default 8-11). Rows: ovt-smtpd as a user runs it (its defaults:
# four check threads, at most 10 failures per address in 10 minutes), the
# same with the per-address limit off (every guess is checked), go-smtp
# checking each AUTH with crypt(3) in its handler, and aiosmtpd checking it
# in its authenticator.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BENCH="$ROOT/bench"
WORK="$BENCH/work/auth-flood"
BUILD="$ROOT/build-bench"
DEBIAN_PYTHON=/usr/bin/python3
SERVER_CPUS="${SERVER_CPUS:-2-6}"
LOAD_CPUS="${LOAD_CPUS:-8-11}"
GUESSERS="${GUESSERS:-200}"
SECONDS_MEASURED=30
RUNS=3
if [ "${1:-}" = "--quick" ]; then
    SECONDS_MEASURED=10
    RUNS=1
fi

ensure_packages "${BUILD_PACKAGES[@]}" python3 "${BENCH_PACKAGES[@]}"
mkdir -p "$WORK"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

step "building ovt-smtpd (Release)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVT_BUILD_TESTS=OFF \
    >/dev/null || fail "configuring $BUILD"
ninja -C "$BUILD" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" ovt-smtpd || fail "building ovt-smtpd"

step "building the peers' AUTH servers"
(cd "$BENCH/helpers/go_smtp_auth" \
    && GOPATH=/usr/share/gocode GO111MODULE=off GOPROXY=off GOFLAGS= CGO_ENABLED=1 \
        GOCACHE="$BENCH/work/go-cache" go build -o "$WORK/go-smtp-auth" .) \
    || fail "building the go-smtp AUTH server"

"$DEBIAN_PYTHON" "$BENCH/helpers/auth_flood_bench.py" --ovt-smtpd "$BUILD/tools/host/ovt-smtpd" \
    --go-smtp "$WORK/go-smtp-auth" --work "$WORK" --server-cpus "$SERVER_CPUS" \
    --load-cpus "$LOAD_CPUS" --guessers "$GUESSERS" --seconds "$SECONDS_MEASURED" \
    --runs "$RUNS" --results "$BENCH/RESULTS.md" \
    --revision "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
