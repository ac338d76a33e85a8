#include "../hyperv/scripted_power_shell.h"

#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_host.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace testing;

// The host's own questions reach the interpreter as whole command lines: the state in a one-off
// interpreter, the disk layout in a session named after the machine.
TEST(HyperVMigrationHost, asksWithTheNameAsOneLiteral)
{
    ScopedScriptedHost shell;
    const auto state_line = QString::fromStdString(hyperv::hyperv_state_command("it's"));
    EXPECT_EQ(state_line,
              "Get-VM -Name 'it''s' -ErrorAction Stop | Select-Object -ExpandProperty State");
    shell.answer(state_line, succeeds("Off\n"));
    shell.answer(QString::fromStdString(hyperv::disk_layout_script("it's")),
                 succeeds(R"({"ActiveDisk":"/d/live.avhdx","Snapshots":[]})"));

    const auto& host = hyperv::HyperVMigrationHost::instance();
    QString output, error;
    EXPECT_TRUE(host.query_state("it's", output, error));
    EXPECT_EQ(output.trimmed(), "Off");
    EXPECT_TRUE(host.query_disk_layout("it's", output, error));
    EXPECT_EQ(output, R"({"ActiveDisk":"/d/live.avhdx","Snapshots":[]})");

    const auto calls = shell.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].in_session);
    EXPECT_TRUE(calls[1].in_session);

    shell.answer(state_line, fails("Get-VM : Hyper-V was unable to find a virtual machine"));
    EXPECT_FALSE(host.query_state("it's", output, error));
    EXPECT_THAT(error.toStdString(), HasSubstr("unable to find a virtual machine"));
}
} // namespace
} // namespace kestrovia::test
