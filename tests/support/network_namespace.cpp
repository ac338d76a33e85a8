#include "support/network_namespace.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kestrovia::test
{
namespace
{
constexpr auto marker_variable = "KESTROVIA_TEST_IN_NETNS";
} // namespace

bool inside_network_namespace()
{
    return std::getenv(marker_variable) != nullptr;
}

void rerun_in_network_namespace(const std::string& setup, bool own_processes)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(test, nullptr);
    const auto filter = std::string{test->test_suite_name()} + "." + test->name();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();

    // A private mount namespace gets a sysfs of its own, so that /sys/class/net shows the links of
    // the new network namespace rather than the host's. Nothing of it outlives the child.
    const auto script = "set -e\nmount -t sysfs none /sys\nip link set lo up\n" + setup +
                        "\nexec \"$0\" --gtest_filter=\"$1\"\n";
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(marker_variable, "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QStringList namespaces{"--net", "--mount", "--propagation", "private"};
    if (own_processes)
        namespaces << "--pid"
                   << "--fork"
                   << "--mount-proc";
    child.start("unshare", namespaces + QStringList{"/bin/sh", "-c", QString::fromStdString(script),
                                                    QString::fromStdString(self),
                                                    QString::fromStdString(filter)});
    ASSERT_TRUE(child.waitForStarted(30000)) << "cannot start unshare";
    ASSERT_TRUE(child.waitForFinished(300000)) << "the test did not end inside its namespace";
    const auto output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << "inside the network namespace:\n" << output;
    // A filter that matched nothing would pass without running anything.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}
} // namespace kestrovia::test
