#!/usr/bin/env bash
# Benchmarks ovt-smtpd as shipped, the component alone (bench/host), peer
# SMTP servers and the floor on 127.0.0.1, and writes bench/RESULTS.md. Run
# by hand; never part of CI.
#
#   bash bench/run.sh            three repeats of every scenario
#   bash bench/run.sh --quick    every scenario once with short runs
#
# It installs what is missing (Postfix for smtp-source and smtp-sink, the
# Debian packages in BENCH_PACKAGES), builds the component, ovt-smtpd and the
# benchmark host in Release mode in build-bench/, the bench's own helpers into
# bench/work (the go-smtp sink, offline from Debian's packaged sources; the
# epoll floor; the TLS load client; the allocation counter), makes a
# throw-away ECDSA P-256 certificate, and runs bench/helpers/bench_driver.py
# with Debian's python3. Further options go to the driver (see --help there):
# --runs N, --only SCENARIO,..., --no-profile, --max-generators N,
# --server-cpus LIST, --generator-cpus LIST.
#
# Every server is pinned to its own cores and the load to others (taskset).
# Message files go to /dev/shm (a tmpfs) unless BENCH_MESSAGE_DIR names
# another directory; the disk scenario's to bench/work/disk unless
# BENCH_DISK_DIR names another.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BENCH="$ROOT/bench"
WORK="$BENCH/work"
BUILD="$ROOT/build-bench"
DEBIAN_PYTHON=/usr/bin/python3
export PATH="$PATH:/usr/sbin:/sbin"

step "machine: $(nproc) cores, kernel $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

ensure_packages "${BUILD_PACKAGES[@]}" python3 "${BENCH_PACKAGES[@]}"
install_postfix
[ -x "$DEBIAN_PYTHON" ] || fail "Debian's python3 is not at $DEBIAN_PYTHON"

mkdir -p "$WORK"

step "building the component, ovt-smtpd and the benchmark host (Release)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVT_BUILD_TESTS=OFF \
    -DOVT_BUILD_BENCH=ON >/dev/null || fail "configuring $BUILD"
ninja -C "$BUILD" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" ovt-smtpd ovt-bench-host || fail "building ovt-smtpd and ovt-bench-host"

step "building the bench's helpers"
cc -O2 -Wall -Wextra -Werror -shared -fPIC -o "$WORK/alloc_counter.so" \
    "$BENCH/helpers/alloc_counter.c" || fail "building the allocation counter"
cc -O2 -Wall -Wextra -Werror -o "$WORK/epoll_sink" "$BENCH/helpers/epoll_sink.c" \
    || fail "building the epoll floor"
cc -O2 -Wall -Wextra -Werror -pthread -o "$WORK/tls_load" "$BENCH/helpers/tls_load.c" \
    -lssl -lcrypto || fail "building the TLS load client"
# go-smtp from Debian's sources under /usr/share/gocode, in GOPATH mode: no
# module is fetched from anywhere.
(cd "$BENCH/helpers/go_smtp_sink" \
    && GOPATH=/usr/share/gocode GO111MODULE=off GOPROXY=off GOFLAGS= \
        GOCACHE="$WORK/go-cache" go build -o "$WORK/go-smtp-sink" .) \
    || fail "building the go-smtp sink"

step "making a throw-away ECDSA P-256 certificate"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -keyout "$WORK/tls-key.pem" -out "$WORK/tls-cert.pem" 2>/dev/null \
    || fail "making the certificate"

# 1,000 idle connections need as many descriptors in the server and in the helper.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

revision="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
tree="clean"
if [ -n "$(GIT_OPTIONAL_LOCKS=0 git -C "$ROOT" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    tree="uncommitted changes: $(GIT_OPTIONAL_LOCKS=0 git -C "$ROOT" status --porcelain \
        --untracked-files=no | awk '{print $2}' | tr '\n' ' ' | sed 's/ $//')"
fi

step "running the bench (results in bench/RESULTS.md)"
status=0
"$DEBIAN_PYTHON" "$BENCH/helpers/bench_driver.py" --ovt-smtpd "$BUILD/tools/host/ovt-smtpd" \
    --host "$BUILD/bench/host/ovt-bench-host" --epoll-sink "$WORK/epoll_sink" \
    --go-smtp "$WORK/go-smtp-sink" --tls-load "$WORK/tls_load" \
    --alloc-counter "$WORK/alloc_counter.so" --certificate "$WORK/tls-cert.pem" \
    --key "$WORK/tls-key.pem" --work "$WORK" --out "$BENCH/RESULTS.md" \
    --revision "$revision" --tree "$tree" "$@" || status=$?
postfix_on_port_25 && step "warning: a Postfix daemon listens on port 25"
exit "$status"
