// The kestrovia_gui program as a process: it starts on the offscreen platform without a daemon,
// writes its log, and leaves cleanly on SIGTERM.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
std::string read_all(const std::filesystem::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(GuiProgram, StartsOffscreenAndExitsCleanlyOnSigterm)
{
    kestrovia::test::TempDir home;
    const auto program = std::string{KESTROVIA_BINARY_DIR} + "/bin/kestrovia_gui";
    const auto log = home.path() / ".local/share/kestrovia/kestrovia_gui/kestrovia_gui.log";

    const auto child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // No daemon anywhere near: the program waits for one.
        ::setenv("KESTROVIA_SERVER_ADDRESS",
                 ("unix:" + (home.path() / "none.sock").string()).c_str(), 1);
        const auto out = ::open((home.path() / "out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }

    // Started: the window's size was worked out and the log says so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (read_all(log).find("window size") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    ASSERT_NE(read_all(log).find("window size"), std::string::npos)
        << read_all(home.path() / "out.txt");

    ::kill(child, SIGTERM);
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline + std::chrono::seconds{30})
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    if (waited == 0)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "still running after SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(status)) << read_all(home.path() / "out.txt");
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_all(home.path() / "out.txt");
    EXPECT_NE(read_all(log).find("Goodbye"), std::string::npos);
    EXPECT_TRUE(
        std::filesystem::exists(home.path() / ".local/share/kestrovia/kestrovia_gui/icon.ico"));
}
} // namespace
