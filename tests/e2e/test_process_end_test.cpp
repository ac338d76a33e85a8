// A test process that ends without its teardown (killed by a time-out, crashed, exited in the
// middle) leaves no daemon behind, nor what the daemon detached: the daemon fixture's reaper ends
// them. The test runs this program again as the test process that ends.
#include "support/daemon_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto helper_variable = "KESTROVIA_TEST_PROCESS_END";

std::vector<pid_t> processes_with_home(const std::string& home)
{
    const auto variable = "HOME=" + home;
    std::vector<pid_t> found;
    std::error_code error;
    for (fs::directory_iterator entry{"/proc", error}, end; !error && entry != end;
         entry.increment(error))
    {
        const pid_t process = std::atoi(entry->path().filename().c_str());
        if (process <= 1)
            continue;
        std::ifstream file{entry->path() / "environ", std::ios::binary};
        for (std::string item; std::getline(file, item, '\0');)
            if (item == variable)
                found.push_back(process);
    }
    return found;
}

// The test process of the cases below, run only by them: a daemon, a process detached from it
// with the daemon's home (as its emulators are), then the end it was told.
TEST(TestProcessEnd, helper)
{
    const char* const told = std::getenv(helper_variable);
    if (!told)
        GTEST_SKIP() << "run by the TestProcessEnd cases";
    const std::string how{told};
    DaemonFixture daemon;
    std::string home;
    for (const auto& [name, value] : daemon.environment())
        if (name == "HOME")
            home = value;
    ASSERT_EQ(std::system(("HOME='" + home + "' setsid -f sleep 600").c_str()), 0);
    std::cout << "home: " << home << "\n" << std::flush;

    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (how == "killed")
        ::raise(SIGKILL);
    if (how == "crashed")
        ::raise(SIGSEGV);
    std::_Exit(3);
}

// How the test process ends: killed (a runner's time-out), crashed, exited without its teardown.
class TestProcessEndTest : public testing::TestWithParam<std::string>
{
};

TEST_P(TestProcessEndTest, leavesNoProcessOfItsDaemonBehind)
{
    // The helper ends without removing its folders: it makes them inside one of this test's own.
    const TempDir helpers_folders;
    const auto result = run_process(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=TestProcessEnd.helper"},
        {{helper_variable, GetParam()}, {"TMPDIR", helpers_folders.path().string()}}, "", 300s);
    const auto marker = result.output.find("home: ");
    ASSERT_NE(marker, std::string::npos) << result.output << result.error;
    const auto start = marker + 6;
    const auto home = result.output.substr(start, result.output.find('\n', start) - start);
    ASSERT_TRUE(home.ends_with("daemon-home")) << result.output << result.error;
    ASSERT_NE(result.exit_code, 0);

    EXPECT_TRUE(eventually([&] { return processes_with_home(home).empty(); }, 20s))
        << processes_with_home(home).size() << " processes with HOME=" << home << " left";
}

INSTANTIATE_TEST_SUITE_P(Ends, TestProcessEndTest, testing::Values("killed", "crashed", "exited"),
                         [](const auto& info) { return info.param; });
} // namespace
} // namespace kestrovia::test
