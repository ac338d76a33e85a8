// The kestrovia_gui program against the real daemon of this build while the user goes through
// the drivers in the settings, VirtualBox (without VBoxManage on the host) and Hyper-V included:
// the daemon restarts with each one and answers, so the window is never left waiting under its
// veil; the menu shows each driver once the daemon has taken it; each deprecated one gives its
// card once; and "hcs" brings the default driver back, also through the migration from Hyper-V.
#include "client/gui/gui_process.h"
#include "support/daemon_fixture.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace
{
namespace fs = std::filesystem;
using kestrovia::test::DaemonFixture;
using kestrovia::test::GuiProcess;

// No VirtualBox here: the daemon looks for its tool in these folders alone (and in VirtualBox's
// own, which the driver adds).
constexpr auto search_path = "/usr/sbin:/usr/bin:/sbin:/bin";

TEST(GuiDrivers, EveryDriverChosenInTheSettingsLeavesADaemonThatAnswersAndHcsComesBack)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the probe cannot be preloaded before the sanitizer's runtime";
#endif
    for (const auto* vboxmanage :
         {"/usr/sbin/VBoxManage", "/usr/bin/VBoxManage", "/sbin/VBoxManage", "/bin/VBoxManage",
          "/usr/lib/virtualbox/VBoxManage"})
        if (fs::exists(vboxmanage))
            GTEST_SKIP() << "VirtualBox is installed here: " << vboxmanage;

    DaemonFixture daemon{DaemonFixture::Options{.environment = {{"PATH", search_path}}}};
    // The command-line client's first call makes its identity the trusted one; the window uses
    // the same identity.
    const auto registered = daemon.run_client({"version"});
    ASSERT_EQ(registered.exit_code, 0) << registered.error << daemon.log_tail();
    kestrovia::test::TempDir home;
    fs::create_directories(home.path() / ".local/share");
    fs::copy(daemon.client_home() / ".local/share/kestrovia-client-certificate",
             home.path() / ".local/share/kestrovia-client-certificate",
             fs::copy_options::recursive);

    const fs::path pictures = std::string{KESTROVIA_BINARY_DIR} + "/gui-screens/drivers";
    fs::remove_all(pictures);
    GuiProcess gui{home.path(),
                   {{"KESTROVIA_SERVER_ADDRESS", daemon.address()},
                    {"KESTROVIA_STORAGE", daemon.storage().string()},
                    {"LD_PRELOAD", KESTROVIA_GUI_PROBE},
                    {"KESTROVIA_GUI_PROBE", pictures.string()},
                    {"KESTROVIA_GUI_PROBE_PLAN", "drivers"}}};
    const auto report_file = pictures / "report.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes{4};
    while (!fs::exists(report_file) && gui.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    const auto log = gui.log() + "\n--- output\n" + gui.output() + "\n" + daemon.log_tail();
    ASSERT_TRUE(fs::exists(report_file)) << log;
    const auto report = QJsonDocument::fromJson(
                            QByteArray::fromStdString(kestrovia::test::file_text_of(report_file)))
                            .object();

    EXPECT_TRUE(report["failures"].toArray().isEmpty())
        << QJsonDocument{report["failures"].toArray()}.toJson().toStdString() << log;
    struct Seen
    {
        std::string driver;
        int deprecation_cards;
        bool bridged_network_row; // the host's networks, which only the default driver lists
    };
    const std::vector<Seen> wanted{
        {"virtualbox", 1, false}, {"hcs", 1, true}, {"hyperv", 2, false}, {"hcs", 2, true}};
    const auto drivers = report["drivers"].toArray();
    ASSERT_EQ(drivers.size(), static_cast<qsizetype>(wanted.size())) << log;
    for (std::size_t i = 0; i < wanted.size(); ++i)
    {
        const auto seen = drivers[static_cast<qsizetype>(i)].toObject();
        SCOPED_TRACE(std::to_string(i) + ": " + wanted[i].driver);
        EXPECT_EQ(seen["shown"].toString().toStdString(), wanted[i].driver);
        EXPECT_EQ(seen["deprecation_cards"].toInt(), wanted[i].deprecation_cards);
        EXPECT_EQ(seen["bridged_network_row"].toBool(), wanted[i].bridged_network_row);
        EXPECT_FALSE(seen["veiled"].toBool()) << "the window waits for a daemon that answers";
    }

    gui.signal(SIGTERM);
    const auto status = gui.wait_exit(std::chrono::seconds{30});
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
    const auto driver = daemon.run_client({"get", "local.driver"});
    EXPECT_EQ(driver.output, "hcs\n") << driver.error << daemon.log_tail();
}
} // namespace
