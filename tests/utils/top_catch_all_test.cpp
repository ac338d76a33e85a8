/*
 * Checks that top_catch_all and guarded_call run the step they are given and turn what it throws
 * into an error record under the given category.
 */
#include "support/capturing_logger.h"

#include <kestrovia/utils/top_catch_all.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kv = kestrovia;
using namespace testing;
using kv::logging::Level;

TEST(TopCatchAll, logsWhatTheStepThrowsAndLetsNothingOut)
{
    kv::test::ScopedCapturingLogger logs;
    bool ran = false;
    kv::top_catch_all("daemon", [&] { ran = true; });
    kv::top_catch_all("daemon", [] { throw std::runtime_error{"disk gone"}; });
    // An int is not a std::exception, so there is no text to quote and the fixed message is
    // logged.
    kv::guarded_call("vm1", [] { throw 42; });

    EXPECT_TRUE(ran);
    const auto records = logs->snapshot();
    // Two records for three calls: the step that succeeds logs nothing.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::error);
    EXPECT_EQ(records[0].category, "daemon");
    EXPECT_EQ(records[0].message, "Caught an unhandled exception: disk gone");
    EXPECT_EQ(records[1].level, Level::error);
    EXPECT_EQ(records[1].category, "vm1");
    EXPECT_EQ(records[1].message, "Caught an unknown exception");
}
