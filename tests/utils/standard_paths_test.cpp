/*
 * Checks that the path lookup gives Qt's answers and that a mock can take its place. The first
 * test points XDG_CONFIG_HOME at a temporary directory and restores it at the end; the second
 * replaces the singleton, so that code calling instance() reaches the mock.
 */
#include "mocks/mock_standard_paths.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/utils/standard_paths.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kv = kestrovia;
using namespace testing;

TEST(StandardPaths, answersAsQtDoesAndFollowsTheEnvironment)
{
    kv::test::TempDir dir;
    std::filesystem::create_directories(dir / "config" / "sub");
    std::ofstream{dir / "config" / "sub" / "settings.json"} << "{}";
    const auto* previous = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer is only tested for null, which tells an unset variable from an empty one.
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    const auto& paths = kv::StandardPaths::instance();
    EXPECT_EQ(paths.writable_location(QStandardPaths::GenericConfigLocation),
              QString::fromStdString((dir / "config").string()));
    EXPECT_EQ(paths.locate(QStandardPaths::GenericConfigLocation, "sub/settings.json"),
              QString::fromStdString((dir / "config" / "sub" / "settings.json").string()));
    // A file that does not exist gives an empty string, not the path where it would have been.
    EXPECT_EQ(paths.locate(QStandardPaths::GenericConfigLocation, "sub/absent.json"), QString{});
    EXPECT_EQ(paths.standard_locations(QStandardPaths::GenericConfigLocation),
              QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation));

    // The environment belongs to the whole process, so later tests would otherwise see the
    // temporary directory.
    if (previous)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(StandardPaths, aReplacementRedirectsEveryCaller)
{
    kv::test::ReplacedSingleton<kv::StandardPaths, kv::test::MockStandardPaths> mock;
    // WillOnce also demands that the call arrives exactly once; a lookup that bypassed the mock
    // would fail here too.
    EXPECT_CALL(*mock, writable_location(QStandardPaths::HomeLocation))
        .WillOnce(Return(QString{"/elsewhere"}));

    EXPECT_EQ(kv::StandardPaths::instance().writable_location(QStandardPaths::HomeLocation),
              "/elsewhere");
}
