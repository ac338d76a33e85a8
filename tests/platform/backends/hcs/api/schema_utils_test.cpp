/*
 * Checks how a Windows build number is turned into the HCS schema version, first with fixed builds
 * and then on the running host. The host tests need a real Windows version to query, and one of
 * them resets the SchemaUtils singleton.
 */
#include <kestrovia/platform/backends/hcs/api/hcs/schema_utils.h>

#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using hyperv::hcs::schema_version_for;

TEST(SchemaVersion, isTheHighestThatTheHostBuildSupports)
{
    const struct
    {
        std::uint32_t build;
        // Builds sit on both sides of each step: 22000 gives 26 but 21999 gives 25, and 18362
        // gives 23 but 18361 gives 21. Build 0 falls to the lowest version, 20.
        int expected;
    } cases[] = {
        {26100, 26}, {22621, 26}, {22000, 26}, {21999, 25}, {20348, 25}, {20347, 23}, {19045, 23},
        {18362, 23}, {18361, 21}, {17763, 21}, {17762, 20}, {17134, 20}, {0, 20},
    };
    for (const auto& [build, expected] : cases)
        EXPECT_EQ(schema_version_for(WindowsVersion{10, 0, build}), expected) << "build " << build;
}

TEST(SchemaVersion, ofAnUnknownHostIsTheOldest)
{
    EXPECT_EQ(schema_version_for(std::nullopt), 20);
}

TEST(SchemaVersion, windowsVersionSelectsTheNewestSchemaBuild)
{
    const auto version = kestrovia::get_windows_version();
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(version);
    EXPECT_GE(version->build, 22000u);
}

TEST(SchemaVersion, ofThisHostStaysTheSameAcrossInstances)
{
    const auto first = hyperv::hcs::SchemaUtils::instance().get_os_supported_schema_version();
    Singleton<hyperv::hcs::SchemaUtils>::reset();
    EXPECT_EQ(hyperv::hcs::SchemaUtils::instance().get_os_supported_schema_version(), first);
    EXPECT_EQ(first, hyperv::hcs::schema_version_for(get_windows_version()));
}
} // namespace
} // namespace kestrovia::test
