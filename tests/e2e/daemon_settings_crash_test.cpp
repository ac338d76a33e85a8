// The real daemon killed (SIGKILL) at each moment of a change of its settings file: the next start
// finds the file whole, holding the old value or the new one, and serves as before.
#include "support/daemon_fixture.h"
#include "support/file_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kestrovia::test
{
namespace
{
TEST(DaemonSettingsCrash, aKillDuringAChangeLeavesTheOldValueOrTheNew)
{
    struct Moment
    {
        std::string point;
        std::string value_after;
    };
    for (const auto& [point, value_after] :
         {Moment{"settings.copy-written", "br-old"}, Moment{"set.applied", "br-new"}})
    {
        SCOPED_TRACE(point);
        DaemonFixture daemon;
        ASSERT_EQ(daemon.run_client({"set", "local.bridged-network=br-old"}).exit_code, 0)
            << daemon.log();

        daemon.stop();
        daemon.set_environment("KESTROVIA_FAULT_POINT", point);
        daemon.start();
        const auto killed = daemon.run_client({"set", "local.bridged-network=br-new"}, {},
                                              std::chrono::seconds{60});
        EXPECT_NE(killed.exit_code, 0);
        // Killed: no exit code of its own.
        EXPECT_EQ(daemon.wait_for_exit(std::chrono::seconds{30}), -1) << daemon.log_tail();

        daemon.set_environment("KESTROVIA_FAULT_POINT", "");
        daemon.start();
        const auto read = daemon.run_client({"get", "local.bridged-network"});
        EXPECT_EQ(read.output, value_after + "\n") << read.error << daemon.log_tail();
        EXPECT_THAT(read_text(daemon.storage() / "kestroviad.conf"),
                    ::testing::HasSubstr("local.bridged-network=" + value_after + "\n"));
    }
}
} // namespace
} // namespace kestrovia::test
