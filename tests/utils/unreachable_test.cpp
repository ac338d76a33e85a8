/*
 * Runs unreachable() in a child process and matches the fatal line it prints before dying.
 */
#include <kestrovia/utils/unreachable.h>

#include <gtest/gtest.h>

TEST(Unreachable, LogsWhereItWasReachedAndAborts)
{
    EXPECT_DEATH(
        kestrovia::unreachable("from_chars"),
        R"(\[FATAL\] unreachable_test\.cpp:[0-9]+, `.*`: Reached unreachable code: from_chars)");
}
