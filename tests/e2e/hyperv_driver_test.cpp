// The real daemon with the Hyper-V driver on a host without Hyper-V: it starts, says why the host
// cannot run Hyper-V instances, refuses the requests that need the hypervisor with that reason
// and keeps serving.
#include "support/daemon_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kestrovia
{
namespace
{
using test::DaemonFixture;
using testing::HasSubstr;

constexpr auto refusal = "Kestrovia support for Hyper-V requires Windows 10 or newer";

TEST(HyperVDriver, aHostWithoutHyperVIsRefusedClearly)
{
    DaemonFixture daemon{{.start = false}};
    std::filesystem::create_directories(daemon.storage());
    std::ofstream{daemon.storage() / "kestroviad.conf"} << "[General]\nlocal.driver=hyperv\n";
    daemon.start();
    EXPECT_TRUE(daemon.wait_for_log(std::string{"Hypervisor health check failed: "} + refusal))
        << daemon.log();

    for (const auto& request :
         {std::vector<std::string>{"start", "alpha"}, std::vector<std::string>{"networks"}})
    {
        const auto refused = daemon.run_client(request);
        EXPECT_NE(refused.exit_code, 0) << request[0];
        EXPECT_THAT(refused.error, HasSubstr(refusal)) << refused.output << daemon.log();
    }

    const auto driver = daemon.run_client({"get", "local.driver"});
    EXPECT_EQ(driver.exit_code, 0) << driver.error;
    EXPECT_EQ(driver.output, "hyperv\n");
    EXPECT_TRUE(daemon.running());
}
} // namespace
} // namespace kestrovia
