#!/usr/bin/env bash
# BDAT against DATA: server CPU per MiB of a 10 MiB message, ovt-smtpd as
# shipped with --chunking beside the peers (which take DATA only), written to
# bench/CHUNKING.md. Run by hand; never part of CI.
#
#   bash bench/chunking.sh [--runs N] [--messages N]
#
# It installs what is missing (Postfix for smtp-sink, BENCH_PACKAGES), builds
# ovt-smtpd in Release mode in build-bench/ and the go-smtp sink into
# bench/work (offline, from Debian's packaged sources), as bench/run.sh does.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BENCH="$ROOT/bench"
WORK="$BENCH/work"
BUILD="$ROOT/build-bench"
export PATH="$PATH:/usr/sbin:/sbin"

ensure_packages "${BUILD_PACKAGES[@]}" python3 "${BENCH_PACKAGES[@]}"
install_postfix
mkdir -p "$WORK"

step "building ovt-smtpd (Release)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVT_BUILD_TESTS=OFF \
    -DOVT_BUILD_BENCH=ON >/dev/null || fail "configuring $BUILD"
ninja -C "$BUILD" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" ovt-smtpd || fail "building ovt-smtpd"
if [ ! -x "$WORK/go-smtp-sink" ]; then
    step "building the go-smtp sink"
    (cd "$BENCH/helpers/go_smtp_sink" \
        && GOPATH=/usr/share/gocode GO111MODULE=off GOPROXY=off GOFLAGS= \
            GOCACHE="$WORK/go-cache" go build -o "$WORK/go-smtp-sink" .) \
        || fail "building the go-smtp sink"
fi

step "running the BDAT bench (results in bench/CHUNKING.md)"
/usr/bin/python3 "$BENCH/helpers/chunking_bench.py" --ovt-smtpd "$BUILD/tools/host/ovt-smtpd" \
    --go-smtp "$WORK/go-smtp-sink" --work "$WORK" --out "$BENCH/CHUNKING.md" "$@" \
    || fail "the BDAT bench"
