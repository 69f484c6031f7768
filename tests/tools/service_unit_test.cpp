// The systemd unit in contrib/: what systemd itself thinks of its sandbox.
#include <cstdlib>

#include "host_harness.h"

namespace ovt::host::test {
namespace {

std::string UnitPath() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "contrib" /
            "ovt-smtpd.service")
        .string();
}

// systemd-analyze rates a unit's exposure from 0 (locked down) to 10; a
// network daemon that writes one directory can be kept at 2 or below.
TEST(ServiceUnit, SystemdRatesItsExposureAtMostTwo) {
    OVT_REQUIRE_TOOL("systemd-analyze", "systemd");
    TempDir dir;
    const RunResult run =
        RunToEnd(dir, {"systemd-analyze", "security", "--offline=true", "--no-pager", UnitPath()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto overall = LinesWith(run.output, "Overall exposure level for ovt-smtpd.service: ");
    ASSERT_EQ(overall.size(), 1u) << run.output;
    const std::string& line = overall[0];
    const double score = std::strtod(line.c_str() + line.find(": ") + 2, nullptr);
    EXPECT_GT(score, 0.0) << line;
    EXPECT_LE(score, 2.0) << run.output;
    // systemctl reload sends the SIGHUP that reads the users and TLS files again.
    EXPECT_EQ(LinesWith(ReadFile(UnitPath()), "ExecReload=/bin/kill -HUP $MAINPID").size(), 1u);
}

}  // namespace
}  // namespace ovt::host::test
