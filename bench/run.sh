#!/usr/bin/env bash
# Benchmarks the component against peer SMTP servers on 127.0.0.1 and writes
# bench/RESULTS.md.
#
#   bash bench/run.sh            the whole bench (about 10 to 15 minutes)
#   bash bench/run.sh --quick    a tenth of the messages, for a first look
#
# It installs what is missing (Postfix for smtp-source and smtp-sink,
# aiosmtpd and uvloop from Debian, smtp-server from npm into bench/work),
# builds the component and the benchmark host in release mode in
# build-bench/, and runs bench/helpers/bench_driver.py with Debian's python3.
# Further options go to the driver (see --help there): --runs N, --cap SECONDS,
# --no-profile.
#
# The peers run with the settings that let them go fastest (see
# bench/helpers/servers.py): smtp-sink discards messages and takes 12,000
# connections with a listen backlog of 4096; aiosmtpd runs on uvloop with a
# handler that keeps nothing, a fixed host name and no size limit; smtp-server
# has reverse DNS look-ups off, no AUTH or STARTTLS and no logger. The
# component runs in bench/host, which stores every message into a file of its
# own and deletes it after MailReceived; the files go to /dev/shm (a tmpfs)
# unless BENCH_MESSAGE_DIR names another directory.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BENCH="$ROOT/bench"
WORK="$BENCH/work"
BUILD="$ROOT/build-bench"
DEBIAN_PYTHON=/usr/bin/python3

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        sudo -n "$@"
    else
        fail "this step needs root: $*"
    fi
}

postfix_on_port_25() {
    ss -ltnpH 'sport = :25' 2>/dev/null | grep -q '"master"'
}

# Postfix is installed for its test programs only: no mail system is set up,
# and no daemon may be left listening on port 25.
install_postfix() {
    if ! dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q "install ok installed"; then
        echo "postfix postfix/main_mailer_type select No configuration" \
            | as_root debconf-set-selections
    fi
    ensure_packages postfix
    if postfix_on_port_25; then
        step "stopping the Postfix daemon that the installation started"
        as_root postfix stop >/dev/null 2>&1 || true
        sleep 1
    fi
    postfix_on_port_25 && fail "a Postfix daemon still listens on port 25"
    return 0
}

step "machine: $(nproc) cores, kernel $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

ensure_packages "${BUILD_PACKAGES[@]}" python3 python3-aiosmtpd python3-uvloop iproute2 strace
install_postfix
command -v node >/dev/null 2>&1 || ensure_packages nodejs
command -v npm >/dev/null 2>&1 || ensure_packages npm
[ -x "$DEBIAN_PYTHON" ] || fail "Debian's python3 is not at $DEBIAN_PYTHON"

mkdir -p "$WORK"
if [ ! -f "$WORK/node_modules/smtp-server/package.json" ]; then
    step "installing smtp-server from npm into bench/work"
    npm install --prefix "$WORK" --no-audit --no-fund --loglevel=error smtp-server >/dev/null \
        || fail "npm install smtp-server"
fi

step "building the component and the benchmark host (release)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVT_BUILD_TESTS=OFF \
    -DOVT_BUILD_BENCH=ON >/dev/null || fail "configuring $BUILD"
ninja -C "$BUILD" ovt-bench-host || fail "building ovt-bench-host"

# 10,000 idle connections need as many descriptors in the server and in the
# helper; smtp-source needs one per session.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 11000 ] \
    || step "descriptor limit $(ulimit -n): the 10,000 idle connections will be skipped"

revision="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(GIT_OPTIONAL_LOCKS=0 git -C "$ROOT" status --porcelain -- src include 2>/dev/null)" ]; then
    revision="$revision with uncommitted changes in src/ or include/"
fi

step "running the bench (results in bench/RESULTS.md)"
status=0
"$DEBIAN_PYTHON" "$BENCH/helpers/bench_driver.py" --host "$BUILD/bench/host/ovt-bench-host" \
    --work "$WORK" --out "$BENCH/RESULTS.md" \
    --revision "$revision" "$@" || status=$?
postfix_on_port_25 && step "warning: a Postfix daemon listens on port 25"
exit "$status"
