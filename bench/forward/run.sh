#!/usr/bin/env bash
# Hand-off over LMTP (see forward_bench.py): ovt-smtpd --forward into a
# throw-away Dovecot against Postfix delivering into the same Dovecot with
# its lmtp transport. About 2 minutes; prints a section for bench/RESULTS.md.
# Not part of the tests.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}" python3 util-linux dovecot-lmtpd
install_postfix
step "building ovt-smtpd (release)"
configure_and_build "$ROOT/build/bench-forward" -DCMAKE_BUILD_TYPE=Release -DOVT_BUILD_TESTS=OFF
step "measuring"
python3 "$ROOT/bench/forward/forward_bench.py" "$ROOT/build/bench-forward/tools/host/ovt-smtpd" "$@"
