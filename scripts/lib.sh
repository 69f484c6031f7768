# Shared helpers of the project's scripts.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Parallel jobs of the builds, tests and checks: JOBS=N in the environment
# caps them on a shared machine.
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

step() { printf '==> %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

# Installs the Debian packages that are missing, without asking anything.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    step "installing Debian packages: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            sudo="sudo -n"
        else
            fail "packages ${missing[*]} are missing and this user cannot install them (run as root or with sudo)"
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Another installation may hold the package database for a while: wait for it.
    local wait=(-o DPkg::Lock::Timeout=600)
    $sudo apt-get "${wait[@]}" update -qq </dev/null || fail "apt-get update"
    $sudo apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" </dev/null \
        || fail "apt-get install ${missing[*]}"
}

# Runs a command as root (directly, or through sudo without a password).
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

# One package a line, so that additions of different changes do not meet.
BUILD_PACKAGES=(
    cmake
    ninja-build
    g++
    libgtest-dev
    pkg-config
    libcrypt-dev
    libssl-dev
    nlohmann-json3-dev
    libcurl4-openssl-dev
    # The capture mode: its HTTP server, index and MIME reader.
    libcpp-httplib-dev
    libsqlite3-dev
    libgmime-3.0-dev
)
TEST_PACKAGES=(
    swaks
    libnet-ssleay-perl
    curl
    python3
    openssl
    clang
    libclang-rt-14-dev
    haproxy
    systemd
    clang-format
    clang-tidy
    testssl.sh
    dovecot-lmtpd
    # What Exim's binary (fetch_exim) needs to run.
    libgnutls-dane0
    libidn12
    libdb5.3
    libnsl2
    libpcre2-8-0
    # The mail readers of the mailbox tests.
    procmail
    mutt
    # The Python module: built on Debian's pybind11, installed by Debian's pip, tested
    # with Debian's pytest against Debian's aiosmtpd.
    python3-dev
    pybind11-dev
    python3-pybind11
    python3-pip
    python3-setuptools
    python3-wheel
    python3-pytest
    python3-aiosmtpd
    # The capture mode's browser and API-client tests (tests/web).
    chromium
    nodejs
    # System headers with a BOOL, TRUE or FALSE of their own, which the public
    # headers' tests include before and after them.
    libncurses-dev
    libjpeg-dev
    libxt-dev
    x11proto-dev
    libp11-kit-dev
)
# bench/run.sh only (never CI); Postfix is installed apart (install_postfix).
BENCH_PACKAGES=(python3-aiosmtpd python3-uvloop iproute2 strace libssl-dev openssl golang-go
    golang-github-emersion-go-smtp-dev golang-github-emersion-go-sasl-dev)

# Exim as a client that sends BDAT (tests/tools/esmtp_clients_test.cpp).
# Debian's exim4-daemon-light cannot be installed beside Postfix (each is the
# system's mail transport agent), so its package is fetched with apt-get
# download and unpacked under build/exim, and only that binary runs, with a
# configuration of the test's own; its user is made as the package's
# installation would make it.
fetch_exim() {
    local dir="$ROOT/build/exim"
    if ! id Debian-exim >/dev/null 2>&1; then
        as_root useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin Debian-exim || fail "adding the user Debian-exim"
    fi
    [ -x "$dir/usr/sbin/exim4" ] && return 0
    local work
    work="$(mktemp -d)"
    (cd "$work" && apt-get download -qq exim4-daemon-light >/dev/null 2>&1) \
        || { rm -rf "$work"; fail "apt-get download exim4-daemon-light"; }
    mkdir -p "$dir"
    dpkg-deb -x "$work"/exim4-daemon-light_*.deb "$dir" || { rm -rf "$work"; fail "unpacking Exim"; }
    rm -rf "$work"
}

# The npm packages of the browser and API-client tests (tests/web), as its
# package-lock.json pins them; npm comes with Node.js or from Debian.
install_web_test_packages() {
    command -v npm >/dev/null 2>&1 || ensure_packages npm
    if ! (cd "$ROOT/tests/web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
        fail "npm ci in tests/web"
    fi
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
    local dir="$1"
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null || fail "configuring $dir"
    ninja -C "$dir" -j "$JOBS" || fail "building $dir"
}
