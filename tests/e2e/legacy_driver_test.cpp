// The real daemon with a legacy driver that this host cannot run (Hyper-V; VirtualBox without
// VBoxManage): it starts and answers, refuses each request that needs the hypervisor with the
// reason, keeps serving, and a `set` of the driver back to "hcs" brings the default backend back.
#include "support/daemon_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestrovia
{
namespace
{
namespace fs = std::filesystem;
using test::DaemonFixture;
using testing::HasSubstr;

constexpr auto hyperv_refusal = "Kestrovia support for Hyper-V requires Windows 10 or newer";
// No VirtualBox here: the daemon looks for its tool in these folders alone (and in VirtualBox's
// own, which the driver adds).
constexpr auto search_path = "/usr/sbin:/usr/bin:/sbin:/bin";

// A daemon on a fresh store whose settings name `driver`, not started yet.
std::unique_ptr<DaemonFixture> daemon_with_driver(const std::string& driver)
{
    auto daemon = std::make_unique<DaemonFixture>(
        DaemonFixture::Options{.environment = {{"PATH", search_path}}, .start = false});
    fs::create_directories(daemon->storage());
    std::ofstream{daemon->storage() / "kestroviad.conf"} << "[General]\nlocal.driver=" << driver
                                                         << "\n";
    return daemon;
}

// A small disk image of the host's making, to launch from a file.
fs::path small_image(const DaemonFixture& daemon)
{
    const auto image = daemon.folder() / "small.qcow2";
    const auto made = test::run_process(
        {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", image.string(), "64M"}, {});
    EXPECT_EQ(made.exit_code, 0) << made.error;
    return image;
}

TEST(LegacyDriver, aHostWithoutHyperVIsRefusedClearly)
{
    const auto daemon = daemon_with_driver("hyperv");
    daemon->start();
    EXPECT_TRUE(
        daemon->wait_for_log(std::string{"Hypervisor health check failed: "} + hyperv_refusal))
        << daemon->log();

    for (const auto& request :
         {std::vector<std::string>{"start", "alpha"}, std::vector<std::string>{"networks"}})
    {
        const auto refused = daemon->run_client(request);
        EXPECT_NE(refused.exit_code, 0) << request[0];
        EXPECT_THAT(refused.error, HasSubstr(hyperv_refusal)) << refused.output << daemon->log();
    }

    const auto driver = daemon->run_client({"get", "local.driver"});
    EXPECT_EQ(driver.exit_code, 0) << driver.error;
    EXPECT_EQ(driver.output, "hyperv\n");
    EXPECT_TRUE(daemon->running());
}

// What a client sees of a daemon set to a driver this host cannot run: version and list answer,
// a launch fails with the hypervisor's missing piece named, and the driver can be set back.
TEST(LegacyDriver, aDaemonSetToADriverThisHostCannotRunAnswersAndComesBack)
{
    for (const auto vboxmanage : {"/usr/sbin/VBoxManage", "/usr/bin/VBoxManage", "/sbin/VBoxManage",
                                  "/bin/VBoxManage", "/usr/lib/virtualbox/VBoxManage"})
        if (fs::exists(vboxmanage))
            GTEST_SKIP() << "VirtualBox is installed here: " << vboxmanage;

    struct Case
    {
        std::string driver;
        std::string reason;
    };
    const Case cases[] = {
        {"virtualbox", "VBoxManage is not in the daemon's PATH"},
        {"hyperv", hyperv_refusal},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.driver);
        const auto daemon = daemon_with_driver(c.driver);
        ASSERT_NO_THROW(daemon->start());

        const auto version = daemon->run_client({"version"});
        EXPECT_EQ(version.exit_code, 0) << version.error << daemon->log_tail();
        EXPECT_THAT(version.output, HasSubstr("kestroviad"));
        const auto listed = daemon->run_client({"list", "--format", "csv"});
        EXPECT_EQ(listed.exit_code, 0) << listed.error << daemon->log_tail();

        const auto launched = daemon->run_client(
            {"launch", "file://" + small_image(*daemon).string(), "--name", "alpha"});
        EXPECT_NE(launched.exit_code, 0) << launched.output;
        EXPECT_THAT(launched.error, HasSubstr(c.reason)) << launched.output << daemon->log_tail();
        // Nothing of the failed launch is left, and the daemon still answers.
        const auto after = daemon->run_client({"list", "--format", "csv"});
        EXPECT_EQ(after.exit_code, 0) << after.error;
        EXPECT_THAT(after.output, testing::Not(HasSubstr("alpha")));

        const auto set = daemon->run_client({"set", "local.driver=hcs"});
        EXPECT_EQ(set.exit_code, 0) << set.output << set.error << daemon->log_tail();
        const auto driver = daemon->run_client({"get", "local.driver"});
        EXPECT_EQ(driver.exit_code, 0) << driver.error << daemon->log_tail();
        EXPECT_EQ(driver.output, "hcs\n");
        const auto back = daemon->run_client({"list", "--format", "csv"});
        EXPECT_EQ(back.exit_code, 0) << back.error << daemon->log_tail();
        EXPECT_TRUE(daemon->running());
    }
}
} // namespace
} // namespace kestrovia
