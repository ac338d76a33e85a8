/*
 * Sets the TOLV variables for the length of a test and checks how the functions in
 * kestrovia::utils read them. The name variable is checked first, then the variable a function
 * needs, and then the directory it names, which comes back with links resolved. Failures are
 * compared by the text of the exception, so a change of wording in the library shows up here.
 */
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/utils/tolv_utils.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
namespace kv = kestrovia;
namespace ku = kestrovia::utils;
using kestrovia::test::ScopedEnv;

namespace
{
// Yields the exception's text. The fixed text for a call that does not throw makes the comparison
// fail readably, while an exception of another type passes through and fails the test.
std::string message_of(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const kv::TolvEnvironmentException& e)
    {
        return e.what();
    }
    return "no exception";
}

QByteArray bytes(const fs::path& path)
{
    return QByteArray::fromStdString(path.string());
}
} // namespace

TEST(TolvUtils, recognisesOnlyTheSystemsOwnPackage)
{
    for (const auto& [name, inside] :
         std::vector<std::pair<std::optional<QByteArray>, bool>>{{"kestrovia", true},
                                                                 {"KESTROVIA", false},
                                                                 {"kestrovia2", false},
                                                                 {"", false},
                                                                 {std::nullopt, false}})
    {
        ScopedEnv tolv_name{"TOLV_NAME", name};
        // A directory that exists, so a wrong name is the one thing left for tolv_dir() to
        // complain about.
        ScopedEnv tolv{"TOLV", "/"};
        EXPECT_EQ(ku::in_own_tolv(), inside) << name.value_or("(unset)").toStdString();
        if (!inside)
        {
            EXPECT_EQ(message_of([] { ku::tolv_dir(); }),
                      "The 'TOLV_NAME' environment variable is not set to 'kestrovia'.");
        }
    }
}

TEST(TolvUtils, resolvesThePackageDirectories)
{
    kv::test::TempDir dir;
    fs::create_directories(dir / "real/common");
    fs::create_symlink(dir / "real", dir / "link");
    ScopedEnv tolv_name{"TOLV_NAME", "kestrovia"};
    ScopedEnv tolv{"TOLV", bytes(dir / "link")};
    // The detour resolves to real/common: link leads to real, its parent is the temporary
    // directory, and link is then followed again.
    ScopedEnv common{"TOLV_COMMON", bytes(dir / "link/../link/common")};
    ScopedEnv home{"TOLV_REAL_HOME", bytes(dir.path())};
    ScopedEnv user_common{"TOLV_USER_COMMON", bytes(dir / "missing")};

    const auto real = fs::canonical(dir / "real");
    EXPECT_EQ(ku::tolv_dir(), bytes(real));
    EXPECT_EQ(ku::tolv_common_dir(), bytes(real / "common"));
    EXPECT_EQ(ku::tolv_real_home_dir(), bytes(fs::canonical(dir.path())));
    EXPECT_EQ(ku::tolv_user_common_dir(), QByteArray{}) << "a missing directory is no error";
    // The raw value is returned as set, with the link unresolved.
    EXPECT_EQ(ku::tolv_env_value("TOLV"), bytes(dir / "link"));
}

TEST(TolvUtils, namesTheVariableThatIsMissing)
{
    ScopedEnv tolv_name{"TOLV_NAME", "kestrovia"};
    // A variable set to the empty string is reported just like one that is unset.
    ScopedEnv empty{"TOLV_COMMON", ""};
    ScopedEnv unset{"TOLV", std::nullopt};
    EXPECT_EQ(message_of([] { ku::tolv_common_dir(); }),
              "The 'TOLV_COMMON' environment variable is not set.");
    EXPECT_EQ(message_of([] { ku::tolv_dir(); }), "The 'TOLV' environment variable is not set.");
}
