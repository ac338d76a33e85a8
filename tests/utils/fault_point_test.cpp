// A fault point kills the process at the point the environment names, and, armed with a pass
// ("name#N"), only at its N-th pass: an operation that passes it once per instance dies at the
// instance the test chose, and never at another point.
#include <kestrovia/utils/fault_point.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace kestrovia::test
{
namespace
{
using ::testing::KilledBySignal;

void pass_and_exit(const char* armed, int passes)
{
    ::setenv("KESTROVIA_FAULT_POINT", armed, 1);
    for (int i = 0; i < passes; ++i)
    {
        utils::fault_point("other.point");
        utils::fault_point("purge.folder-removed");
    }
    std::exit(0);
}

TEST(FaultPoint, diesAtTheNamedPointOrAtItsNamedPass)
{
    EXPECT_EXIT(pass_and_exit("purge.folder-removed", 1), KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(pass_and_exit("purge.folder-removed#3", 3), KilledBySignal(SIGKILL), "");
    // Fewer passes than the one armed, another point, or a name that only begins alike: the
    // process lives.
    EXPECT_EXIT(pass_and_exit("purge.folder-removed#3", 2), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pass_and_exit("purge.folder", 3), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pass_and_exit("", 3), ::testing::ExitedWithCode(0), "");
}
} // namespace
} // namespace kestrovia::test
