/*
 * Installs units into temporary folders and checks their text, permissions and the link that
 * enables them, with systemd-analyze as the judge of whether a unit is valid. Other tests compare
 * the generated text with the template in the source tree, refuse values that a unit cannot hold,
 * and check how the unit folder is chosen.
 */
#include "support/daemon_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "systemd_service.h"

#include <kestrovia/daemon/daemon_settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
using testing::HasSubstr;

std::string read(const fs::path& path)
{
    std::ifstream file{path};
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// systemd-analyze reads an unknown key or a bad value only as a warning: a unit passes when it
// says nothing at all.
test::ProgramResult verify(const fs::path& unit)
{
    return test::run_process({"/usr/bin/systemd-analyze", "verify", unit.string()}, {});
}

TEST(SystemdService, installedUnitIsValidAndEnabled)
{
    const test::TempDir units;
    // A program path and storage root with what a unit must quote or escape.
    const auto program_dir = units / "bin dir %i";
    fs::create_directories(program_dir);
    const auto program = program_dir / "kestroviad";
    // The unit has to name a program that exists and can be run, or systemd-analyze would
    // complain; a link to /bin/true is enough.
    fs::create_symlink("/bin/true", program);

    // In the Environment line "%" becomes "%%", since systemd expands specifiers there, and quotes
    // and the backslash each get a backslash, while "$HOME" stays as it is.
    daemon::install_systemd_unit(units.path(), program.string(), R"(/srv/k 100% $HOME "q" \)");

    const auto unit = units / daemon::service_unit_name;
    const auto checked = verify(unit);
    EXPECT_EQ(checked.exit_code, 0);
    EXPECT_EQ(checked.output + checked.error, "");

    const auto text = read(unit);
    EXPECT_THAT(text, HasSubstr("Type=notify\n"));
    EXPECT_THAT(text, HasSubstr("RestartForceExitStatus=42\n"));
    EXPECT_THAT(text, HasSubstr(" /svc\n"));
    EXPECT_THAT(text, HasSubstr(R"(Environment="KESTROVIA_STORAGE=/srv/k 100%% $HOME \"q\" \\")"
                                "\n"));

    // A link in the target's "wants" folder is what enables a unit, so the service starts with
    // multi-user.target.
    const auto wanted = units / "multi-user.target.wants" / daemon::service_unit_name;
    ASSERT_TRUE(fs::is_symlink(wanted));
    EXPECT_EQ(fs::read_symlink(wanted), unit);
    EXPECT_EQ(fs::status(unit).permissions(), fs::perms{0644});
}

// `cmake --install` puts the unit that "/install" would write for the installed program.
TEST(SystemdService, theInstalledUnitIsTheOneInstallWrites)
{
    auto text = read(fs::path{KESTROVIA_SOURCE_DIR} / "src/daemon/kestrovia.service.in");
    const std::string placeholder = "@KESTROVIA_BINDIR@";
    const auto at = text.find(placeholder);
    // replace() throws when its position is npos, so a template without the placeholder has to
    // stop the test here.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, placeholder.size(), "/usr/local/bin");
    EXPECT_EQ(text, daemon::systemd_unit_text("/usr/local/bin/kestroviad", ""));
}

TEST(SystemdService, installingAgainReplacesTheUnit)
{
    const test::TempDir units;
    daemon::install_systemd_unit(units.path(), "/bin/true", "/first");
    // This install has no storage root, so a KESTROVIA_STORAGE line in the result could only be
    // left over from "/first". The link already exists by now and must not make the call fail.
    daemon::install_systemd_unit(units.path(), "/bin/true", "");

    const auto text = read(units / daemon::service_unit_name);
    EXPECT_THAT(text, testing::Not(HasSubstr("KESTROVIA_STORAGE")));
    EXPECT_TRUE(fs::is_symlink(units / "multi-user.target.wants" / daemon::service_unit_name));
}

// A line break would end the setting and begin another one. The program path is held to stricter
// rules than the storage root, where "$", quotes and backslashes are accepted.
TEST(SystemdService, whatAUnitCannotHoldIsRefused)
{
    for (const auto* program : {"/bin/true\nExecStartPre=/bin/evil", "/opt/$HOME/kestroviad",
                                "/opt/\"k\"/kestroviad", "/opt/k\\d/kestroviad"})
        EXPECT_THROW(daemon::systemd_unit_text(program, ""), std::invalid_argument) << program;
    EXPECT_THROW(daemon::systemd_unit_text("/bin/true", "/x\nUser=nobody"), std::invalid_argument);
}

TEST(SystemdService, unitFolderFollowsTheEnvironment)
{
    {
        // Limited to this block, so that it is gone before the variable is set below.
        const test::ScopedEnv unset{"KESTROVIA_SYSTEMD_UNIT_DIR", std::nullopt};
        EXPECT_EQ(daemon::systemd_unit_directory(), fs::path{"/etc/systemd/system"});
    }
    const test::ScopedEnv set{"KESTROVIA_SYSTEMD_UNIT_DIR", QByteArray{"/tmp/units"}};
    EXPECT_EQ(daemon::systemd_unit_directory(), fs::path{"/tmp/units"});
}
} // namespace
} // namespace kestrovia
