#!/usr/bin/env bash
# Messages per second of the Python faces: ovtsmtp.aiosmtpd.Controller
# against aiosmtpd's own Controller with the same handler, on one core each;
# writes its section of bench/RESULTS.md. Run by hand; never part of CI.
#
#   bash bench/python/run.sh            three repeats (a few minutes)
#   bash bench/python/run.sh --quick    once, with a quarter of the messages
#
# It installs what is missing, installs the module with pip (Release, Debian's
# packages only) into bench/work/python-venv and runs python_faces.py with
# it. Further options go to the driver: --runs N, --server-cpu N,
# --generator-cpus LIST.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

WORK="$ROOT/bench/work"
VENV="$WORK/python-venv"
export PATH="$PATH:/usr/sbin:/sbin"

ensure_packages "${BUILD_PACKAGES[@]}" python3 python3-dev pybind11-dev python3-pybind11 \
    python3-pip python3-setuptools python3-wheel python3-aiosmtpd python3-uvloop
install_postfix

step "installing ovtsmtp (Release) into $VENV"
rm -rf "$VENV"
mkdir -p "$WORK"
/usr/bin/python3 -m venv --system-site-packages --without-pip "$VENV" || fail "making $VENV"
OVT_CMAKE_BUILD_DIR="$ROOT/build-bench-python" "$VENV/bin/python" -m pip install \
    --no-build-isolation --no-index --no-cache-dir --quiet "$ROOT/python" \
    || fail "installing ovtsmtp"

step "measuring"
"$VENV/bin/python" "$ROOT/bench/python/python_faces.py" --python "$VENV/bin/python" \
    --out "$ROOT/bench/RESULTS.md" "$@" || fail "the Python benchmark"
