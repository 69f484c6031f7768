// Settings of the component that only newer builds offer: one port shared by
// several servers (SO_REUSEPORT) and STARTTLS. CMake finds out whether the
// component's interface has them (OVT_BENCH_HAS_REUSE_PORT,
// OVT_BENCH_HAS_STARTTLS); without them these functions say so and fail.
#pragma once

#include <string>

#include "ovtSmtpSrv.h"

namespace ovt::bench {

// The features of this build, separated by spaces ("reuse-port starttls").
std::string AvailableFeatures();

// Each returns S_OK, or a failure with a description in `error`.
HRESULT EnableReusePort(IovtSmtpServer* server, std::string* error);
HRESULT EnableStartTls(IovtSmtpServer* server, const std::string& certificate,
                       const std::string& key, std::string* error);

}  // namespace ovt::bench
