// The kestrovia_gui program as a process: it starts on the offscreen platform without a daemon,
// writes its log, and a signal ends it at once, also while instances run (they are left running).
#include "client/gui/gui_process.h"
#include "client/gui/scenario_daemon.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace
{
using kestrovia::test::GuiProcess;

TEST(GuiProgram, StartsOffscreenAndExitsCleanlyOnSigterm)
{
    kestrovia::test::TempDir home;
    GuiProcess gui{home.path(), {}};
    ASSERT_TRUE(gui.started());

    // Started: the window's size was worked out and the log says so.
    ASSERT_TRUE(gui.wait_for_log("window size", std::chrono::seconds{60})) << gui.output();

    gui.signal(SIGTERM);
    const auto status = gui.wait_exit(std::chrono::seconds{30});
    ASSERT_TRUE(status) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << gui.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << gui.output();
    EXPECT_NE(gui.log().find("Goodbye"), std::string::npos);
    EXPECT_TRUE(
        std::filesystem::exists(home.path() / ".local/share/kestrovia/kestrovia_gui/icon.ico"));
}

// A signal is no request to close the window: nothing is asked and no instance is stopped.
TEST(GuiProgram, ASignalEndsItWhileInstancesRunAndLeavesThemRunning)
{
    for (const int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        kestrovia::test::TempDir home;
        kestrovia::test::ScenarioDaemon daemon{home.path() / "storage"};
        daemon.serve();
        GuiProcess gui{home.path(), daemon.environment()};
        ASSERT_TRUE(gui.started());
        // A second poll is asked for only once the first answer, with its running instances,
        // has reached the window.
        ASSERT_TRUE(gui.wait_for_log("window size", std::chrono::seconds{60})) << gui.output();
        ASSERT_TRUE(daemon.daemon.wait_for("info", 2));

        gui.signal(signal);
        const auto status = gui.wait_exit(std::chrono::seconds{30});
        ASSERT_TRUE(status) << "still running after the signal\n" << gui.log();
        ASSERT_TRUE(WIFEXITED(*status)) << gui.output();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << gui.output();
        EXPECT_TRUE(daemon.daemon.arrivals("stop").empty());
        const auto log = gui.log();
        EXPECT_NE(log.find("Quitting on a signal"), std::string::npos);
        EXPECT_NE(log.find("Goodbye"), std::string::npos);
    }
}
} // namespace
