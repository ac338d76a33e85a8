/*
 * Checks version comparison by semantic versioning precedence, and the refusal of texts that are
 * not versions. A parameterized test runs each pair in both directions, so the table needs to
 * state a pair only once. The remaining tests cover invalid input, which throws
 * std::invalid_argument with the offending text as its message, and where leading zeroes are
 * allowed.
 */
#include <kestrovia/utils/semantic_version.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{
struct Ordering
{
    // The expected value is the result for first against second: -1, 0 or 1. The swapped call must
    // give its negation, which leaves 0 as it is.
    const char* first;
    const char* second;
    int expected;
};

class VersionOrdering : public testing::TestWithParam<Ordering>
{
};

TEST_P(VersionOrdering, comparesByPrecedenceBothWays)
{
    const auto& [first, second, expected] = GetParam();
    EXPECT_EQ(kestrovia::compare_versions(first, second), expected) << first << " vs " << second;
    EXPECT_EQ(kestrovia::compare_versions(second, first), -expected) << second << " vs " << first;
}

// Numeric identifiers compare as numbers, so beta.2 comes before beta.11, and they rank below
// alphanumeric ones. Others compare by ASCII, so Z comes before a. rc-1 is a single identifier and
// is greater than its prefix rc, hence 1. Build metadata is ignored.
INSTANTIATE_TEST_SUITE_P(
    SemanticVersions, VersionOrdering,
    testing::Values(
        Ordering{"1.2.3", "1.2.3", 0}, Ordering{"1.2.3", "1.10.0", -1},
        Ordering{"1.2.3", "1.2.10", -1}, Ordering{"2.0.0", "10.0.0", -1},
        Ordering{"0.9.9", "1.0.0", -1}, Ordering{"1.0.0-alpha", "1.0.0", -1},
        Ordering{"1.0.0-alpha", "1.0.0-alpha.1", -1},
        Ordering{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        Ordering{"1.0.0-alpha.beta", "1.0.0-beta", -1}, Ordering{"1.0.0-beta", "1.0.0-beta.2", -1},
        Ordering{"1.0.0-beta.2", "1.0.0-beta.11", -1}, Ordering{"1.0.0-beta.11", "1.0.0-rc.1", -1},
        Ordering{"1.0.0-rc.1", "1.0.0", -1}, Ordering{"1.0.0-rc-1", "1.0.0-rc.1", 1},
        Ordering{"1.0.0-1", "1.0.0-a", -1}, Ordering{"1.0.0-Z", "1.0.0-a", -1},
        Ordering{"1.0.0+build.5", "1.0.0+build.7", 0}, Ordering{"1.0.0+build.5", "1.0.0", 0},
        Ordering{"1.0.0-rc.1+build-x", "1.0.0-rc.1", 0},
        Ordering{"2147483647.0.0", "2147483646.99.99", 1}));

TEST(VersionComparison, invalidTextsThrowThemselves)
{
    // 2147483648 is one above the largest signed 32-bit number; the table above accepts
    // 2147483647.
    for (const std::string text : {"v1.0.0", "1.0", "1", "", "01.0.0", "1.01.0", "1.0.01",
                                   "1.0.0-01", "1.0.0-", "1.0.0-a..b", "1.0.0+", "1.0.0+a_b",
                                   "2147483648.0.0", " 1.0.0", "1.0.0 ", "1.0.0.0", "-1.0.0"})
    {
        try
        {
            kestrovia::compare_versions(text, "1.0.0");
            ADD_FAILURE() << "accepted \"" << text << "\"";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(VersionComparison, firstInvalidTextIsReportedFirst)
{
    try
    {
        // Both texts are invalid, so the message shows which one was checked first.
        kestrovia::compare_versions("bad-first", "bad-second");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "bad-first");
    }
    EXPECT_THROW(kestrovia::compare_versions("1.0.0", "1.0"), std::invalid_argument);
}

TEST(VersionComparison, leadingZeroesAreAllowedInAlphanumericAndBuildIdentifiers)
{
    // 0a contains a letter and so is not a number with a leading zero, unlike the refused 01.
    EXPECT_EQ(kestrovia::compare_versions("1.0.0-0a", "1.0.0-0a"), 0);
    EXPECT_EQ(kestrovia::compare_versions("1.0.0+001", "1.0.0"), 0);
    EXPECT_EQ(kestrovia::compare_versions("0.0.0", "0.0.0-0"), 1);
}
} // namespace
