#!/usr/bin/env bash
# Installs what is missing, builds the component and runs the host program.
# Options are passed on to the host program (see --help); by default it
# listens on 127.0.0.1:2525 and stores accepted mail in ./mail.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ensure_packages "${BUILD_PACKAGES[@]}"
step "building (release)"
configure_and_build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DOVT_BUILD_TESTS=OFF
step "starting the host program (Ctrl-C stops it)"
exec "$ROOT/build/release/tools/host/ovt-smtpd" "$@"
