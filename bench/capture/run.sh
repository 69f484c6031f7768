#!/usr/bin/env bash
# The capture mode's benchmark (see capture_bench.py): builds ovt-smtpd in
# Release mode, runs SMTP with and without --http, and lists and searches
# 100,000 indexed messages. About 5 minutes; prints a section for
# bench/RESULTS.md. Not part of the tests.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" python3 util-linux
install_postfix
step "building ovt-smtpd (release)"
configure_and_build "$ROOT/build/bench-capture" -DCMAKE_BUILD_TYPE=Release -DOVT_BUILD_TESTS=OFF
step "measuring"
python3 "$ROOT/bench/capture/capture_bench.py" "$ROOT/build/bench-capture/tools/host/ovt-smtpd" "$@"
