// The real daemon with guests that stop answering in the ways a host makes them: the emulator is
// frozen (SIGSTOP), the guest ignores the power button. Each costs other instances and other calls
// nothing, a plain stop says why it cannot, and a forced stop ends it at once.
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon_test.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto readiness = "600"; // seconds: TCG on a busy machine

class GuestFaults : public GuestDaemonTest
{
protected:
    void SetUp() override { make_guest_daemon("the daemon's compute service needs root"); }

    void TearDown() override
    {
        GuestDaemonTest::TearDown();
        // Whatever runs on the small file system ends before it goes.
        for (const auto& [name, frozen] : frozen_emulators)
            ::kill(frozen, SIGCONT);
        if (daemon && daemon->running())
            for (const auto& name : launched)
                client({"stop", "--force", name});
        if (daemon)
            daemon->stop();
    }

    void launch(const std::string& name, const std::string& disk = "5G")
    {
        const auto launched_now = client(
            {"launch", "default", "--name", name, "--disk", disk, "--timeout", readiness}, 900s);
        ASSERT_EQ(launched_now.exit_code, 0) << launched_now.error;
        launched.push_back(name);
    }

    // The emulator of the instance's compute system, found by the identifier in its record.
    pid_t emulator_of(const std::string& name)
    {
        for (const auto& entry : fs::directory_iterator{daemon->folder() / "compute/systems"})
        {
            boost::system::error_code error;
            const auto record = json::parse(read_text(entry.path() / "runtime.json"), error);
            const auto* object = error ? nullptr : record.if_object();
            const auto* id = object ? object->if_contains("Id") : nullptr;
            if (id && id->is_string() && id->get_string() == name)
                return std::atoi(read_text(entry.path() / "qemu.pid").c_str());
        }
        return -1;
    }

    std::vector<std::string> launched;
    std::map<std::string, pid_t> frozen_emulators;
};

// A guest whose emulator is frozen costs `list` a short wait once, and no wait after; the other
// instance's figures come as ever. A plain stop of it says that the guest did not answer, and a
// forced stop ends it.
TEST_F(GuestFaults, aFrozenGuestDelaysOnlyItsOwnFiguresAndItsStopSaysWhy)
{
    daemon->start();
    launch("frozen");
    launch("lively");
    const auto frozen = emulator_of("frozen");
    ASSERT_GT(frozen, 1);
    ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
    frozen_emulators["frozen"] = frozen;

    for (const auto& [attempt, limit] :
         std::vector<std::pair<int, std::chrono::seconds>>{{1, 12s}, {2, 4s}, {3, 4s}})
    {
        const auto start = Clock::now();
        const auto list = client({"list"});
        const auto took = Clock::now() - start;
        EXPECT_EQ(list.exit_code, 0) << list.error;
        EXPECT_THAT(list.output, HasSubstr("lively"));
        EXPECT_LT(took, limit) << "list " << attempt << " took "
                               << std::chrono::duration<double>(took).count() << " s";
    }
    const auto start = Clock::now();
    const auto info = client({"info"});
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_EQ(info.exit_code, 0) << info.error;

    const auto before_stop = Clock::now();
    const auto stopped = client({"stop", "frozen"}, 300s);
    const auto stop_took = Clock::now() - before_stop;
    EXPECT_NE(stopped.exit_code, 0);
    EXPECT_THAT(stopped.error, HasSubstr("did not answer"));
    EXPECT_THAT(stopped.error, Not(HasSubstr("channel")));
    EXPECT_LT(stop_took, 60s) << std::chrono::duration<double>(stop_took).count() << " s";

    const auto before_force = Clock::now();
    const auto forced = client({"stop", "--force", "frozen"}, 120s);
    EXPECT_EQ(forced.exit_code, 0) << forced.error;
    EXPECT_LT(Clock::now() - before_force, 30s);
    frozen_emulators.clear();
    EXPECT_EQ(listed()["frozen"], "Stopped");
    EXPECT_EQ(listed()["lively"], "Running");
}

// A guest that ignores the power button keeps a graceful stop waiting for minutes; a forced stop
// asked meanwhile does not wait behind it, and both calls end once the instance is off.
TEST_F(GuestFaults, aForcedStopDoesNotWaitBehindAGracefulOne)
{
    constexpr auto name = "deaf";
    daemon->start();
    launch(name);
    ASSERT_EQ(client({"exec", name, "--", "sh", "-c", "sudo kill $(pidof acpid)"}).exit_code, 0);

    auto graceful = std::async(std::launch::async,
                               [this, name] {
                                   return client({"stop", name}, 600s);
                               });
    ASSERT_TRUE(daemon->wait_for_log("the power button is pressed", 120s));
    ASSERT_EQ(graceful.wait_for(5s), std::future_status::timeout) << "the guest heard the button";

    const auto before = Clock::now();
    const auto forced = client({"stop", "--force", name}, 300s);
    EXPECT_EQ(forced.exit_code, 0) << forced.error;
    EXPECT_LT(Clock::now() - before, 30s);
    ASSERT_EQ(graceful.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(listed()[name], "Stopped");
}
} // namespace
} // namespace kestrovia::test
