// The Hyper-V backend's factory against a scripted PowerShell host: the health check's questions
// and refusals, the switch listing, switch creation, disk preparation and removal.
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_settings.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mocks/mock_vm_status_monitor.h"
#include "scripted_power_shell.h"
#include "support/exception_message.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine.h>
#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine_factory.h>
#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_specs.h>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using testing::Return;

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// Appends a pipeline stage that prints one property as a bare value, without a table header. The
// list comes by value, so a shared one such as version_key is left unchanged. For Get-Service,
// -Name, vmms and the name Status, the words added are |, Select-Object, -ExpandProperty and
// Status.
QStringList property(QStringList words, const QString& name)
{
    return words << "|"
                 << "Select-Object"
                 << "-ExpandProperty" << name;
}

// Must stay above major_version and release_id: these constants are initialized in order of
// definition, and both are built from this list. The registry path needs its single quotes because
// it contains spaces.
const QStringList version_key{"Get-ItemProperty", "-Path",
                              "'HKLM:\\Software\\Microsoft\\Windows NT\\CurrentVersion'"};
const QString major_version = command(property(version_key, "CurrentMajorVersionNumber"));
const QString release_id = command(property(version_key, "ReleaseId"));
const QString hypervisor_present =
    command(property({"Get-CimInstance Win32_ComputerSystem"}, "HypervisorPresent"));
const QString firmware_enabled =
    command(property({"Get-CimInstance Win32_Processor"}, "VirtualizationFirmwareEnabled"));
const QString slat = command(
    property({"Get-CimInstance Win32_Processor"}, "SecondLevelAddressTranslationExtensions"));
const QString hyperv_feature = command(property(
    {"Get-WindowsOptionalFeature", "-Online", "-FeatureName", "Microsoft-Hyper-V"}, "State"));
const QString hypervisor_feature = command(property(
    {"Get-WindowsOptionalFeature", "-Online", "-FeatureName", "Microsoft-Hyper-V-Hypervisor"},
    "State"));
const QString service_status = command(property({"Get-Service", "-Name", "vmms"}, "Status"));
const QString service_start_type = command(property({"Get-Service", "-Name", "vmms"}, "StartType"));
const QString start_service = "Start-Service -Name vmms";

// The members' order matters. The scripted host is in place before the factory is built and
// outlives it, and the factory's initializer already uses data and zones.
class HyperVFactory : public testing::Test
{
protected:
    ScopedScriptedHost host;
    TempDir data;
    StubAvailabilityZoneManager zones;
    HyperVVirtualMachineFactory factory{text(data.path()), zones};
};

// Health check

struct HealthCase
{
    // Also becomes the test's name, with characters other than letters and digits turned into
    // underscores, so two labels must still differ after that.
    const char* what;
    // Holds just what differs from the healthy table in the test body; an empty map is the healthy
    // host itself.
    std::map<QString, ShellReply> answers; // over those of a healthy Windows 10 host
    // message_of gives "nothing thrown" when the call returns normally, so passes and refusals go
    // through one comparison.
    std::string expected;                  // the refusal, or "nothing thrown"
};

class HyperVHealthCheck : public HyperVFactory, public testing::WithParamInterface<HealthCase>
{
};

// Runs the health check once per case, with that case's answers laid over a healthy host, and
// compares the outcome with the expected text.
TEST_P(HyperVHealthCheck, refusesWithTheReasonOrPasses)
{
    // The answers of a host that passes. It also answers questions that a healthy host is not
    // asked, such as the processor ones, so that a case need change only the reply it is about.
    const std::map<QString, ShellReply> healthy{{major_version, succeeds("10")},
                                                {release_id, succeeds("2009")},
                                                {hypervisor_present, succeeds("True")},
                                                {firmware_enabled, succeeds("True")},
                                                {slat, succeeds("True")},
                                                {hyperv_feature, succeeds("Enabled")},
                                                {hypervisor_feature, succeeds("Enabled")},
                                                {service_status, succeeds("Running")},
                                                {service_start_type, succeeds("Manual")},
                                                {start_service, succeeds()}};
    // Assignment replaces the healthy reply for the same line. For "old release", release_id
    // becomes 1709 while the other nine replies stay as they are.
    auto answers = healthy;
    for (const auto& [line, reply] : GetParam().answers)
        answers[line] = reply;
    for (const auto& [line, reply] : answers)
        host.answer(line, reply);
    // A question worded differently from the constants above gets a failure here and cannot
    // succeed by accident.
    host.otherwise([](const QString&) { return fails("unexpected command"); });

    EXPECT_EQ(message_of([this] { factory.hypervisor_health_check(); }), GetParam().expected);
    for (const auto& call : host.calls())
        EXPECT_TRUE(call.in_session) << call.line.toStdString(); // one session holds them all
}

// Expected for an old version, for a version that is no number and for a question that fails: a
// host whose version cannot be read is treated as too old.
const std::string windows_10_required =
    "Kestrovia support for Hyper-V requires Windows 10 or newer";
// Expected when the hypervisor is absent but neither processor question gives a successful
// "False", so that a restart is the remaining explanation.
const std::string reboot_needed =
    "The computer needs to be rebooted in order for Hyper-V to be fully available";

// The release counts only on version 10, so 11 passes even with 1709; 1803 is the lowest release
// accepted, and 21H2 passes though it is no plain number. The processor replies decide only while
// HypervisorPresent is False, and only if they succeeded. An empty feature state means the edition
// lacks Hyper-V, whereas a failed question means it cannot be determined. For the hypervisor
// feature, "Disabled" counts even from a failed command. A stopped service is refused if its start
// type is Disabled and started otherwise.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HyperVHealthCheck,
    testing::Values(
        HealthCase{"healthy", {}, "nothing thrown"},
        HealthCase{"eleven skips the release",
                   {{major_version, succeeds("11")}, {release_id, succeeds("1709")}},
                   "nothing thrown"},
        HealthCase{"old release",
                   {{release_id, succeeds("1709")}},
                   "Kestrovia requires at least Windows 10 version 1803. Please update your "
                   "system."},
        HealthCase{"release 1803", {{release_id, succeeds("1803")}}, "nothing thrown"},
        HealthCase{"release 21H2", {{release_id, succeeds("21H2")}}, "nothing thrown"},
        HealthCase{"version 6", {{major_version, succeeds("6")}}, windows_10_required},
        HealthCase{"no registry", {{major_version, fails("not found")}}, windows_10_required},
        HealthCase{"version text", {{major_version, succeeds("ten")}}, windows_10_required},
        HealthCase{"no firmware support",
                   {{hypervisor_present, succeeds("False")}, {firmware_enabled, succeeds("False")}},
                   "Virtualization support appears to be disabled in the BIOS.\nEnter your BIOS "
                   "setup and enable Virtualization Technology (VT)."},
        HealthCase{"no second-level translation",
                   {{hypervisor_present, succeeds("False")}, {slat, succeeds("False")}},
                   "The CPU does not have proper virtualization extensions to support Hyper-V"},
        HealthCase{"processor questions that fail are no answer",
                   {{hypervisor_present, succeeds("False")},
                    {firmware_enabled, fails("", "False")},
                    {slat, fails("", "False")}},
                   reboot_needed},
        HealthCase{
            "hypervisor not running yet", {{hypervisor_present, succeeds("False")}}, reboot_needed},
        HealthCase{"feature unknown",
                   {{hyperv_feature, fails("no such cmdlet")}},
                   "Cannot determine if Hyper-V is available on this system."},
        HealthCase{"feature absent",
                   {{hyperv_feature, succeeds("")}},
                   "Hyper-V is not available on this edition of Windows 10. Please upgrade to one "
                   "of Pro, Enterpriseor Education editions."},
        HealthCase{"feature disabled",
                   {{hyperv_feature, succeeds("Disabled")}},
                   "The Hyper-V Windows feature is disabled. Please enable by using the "
                   "following\ncommand in an Administrator Powershell and reboot:\n"
                   "Enable-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V -All"},
        HealthCase{"hypervisor feature disabled",
                   {{hypervisor_feature, fails("", "Disabled")}},
                   "The Hyper-V Hypervisor is disabled. Please enable by using the following\n"
                   "command in an Administrator Powershell and reboot:\n"
                   "Enable-WindowsOptionalFeature -Online -FeatureName "
                   "Microsoft-Hyper-V-Hypervisor"},
        HealthCase{"no management service",
                   {{service_status, fails("Cannot find any service")}},
                   "The Hyper-V service does not exist. Ensure Hyper-V is installed correctly."},
        HealthCase{
            "service disabled",
            {{service_status, succeeds("Stopped")}, {service_start_type, succeeds("Disabled")}},
            "The Hyper-V service is set to disabled. Please re-enable \"vmms\"."},
        HealthCase{"service does not start",
                   {{service_status, succeeds("Stopped")}, {start_service, fails("denied")}},
                   "Could not start the Hyper-V service"},
        HealthCase{"stopped service is started",
                   {{service_status, succeeds("Stopped")}},
                   "nothing thrown"}),
    [](const auto& info)
    {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "release
        // 21H2" becomes release_21H2. The cast to unsigned char keeps isalnum defined for
        // characters with a negative value.
        std::string name;
        for (const char c : std::string{info.param.what})
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Pins the order of the questions and the shortcuts between them, which the table of cases cannot
// show since it compares only the outcome.
TEST_F(HyperVFactory, aHealthyHostIsAskedOnlyWhatItsAnswersCallFor)
{
    // Version 11 makes the release question needless, a present hypervisor the two processor
    // questions, and a running service the start type and the start command. That leaves five
    // lines.
    host.answer(major_version, succeeds("11"));
    host.answer(hypervisor_present, succeeds("True"));
    host.answer(hyperv_feature, succeeds("Enabled"));
    host.answer(hypervisor_feature, succeeds("Enabled"));
    host.answer(service_status, succeeds("Running"));

    factory.hypervisor_health_check();
    EXPECT_EQ(host.lines(), (QStringList{major_version, hypervisor_present, hyperv_feature,
                                         hypervisor_feature, service_status}));
}

// Uses no fixture and installs no ScopedScriptedHost, so the factory talks to the interpreter of
// the machine that runs the test. A version question without an answer must end in the same
// refusal as an old Windows.
TEST(HyperVHostWithoutHyperV, theHealthCheckRefusesClearly)
{
    // This host's interpreter knows no cmdlets: the first question gets no answer.
    TempDir data;
    StubAvailabilityZoneManager zones;
    HyperVVirtualMachineFactory factory{text(data.path()), zones};
    // Naming std::runtime_error checks the kind of exception along with its text.
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory.hypervisor_health_check(); }),
              windows_10_required);
}

// Host networks

const QString switch_listing =
    "Get-VMSwitch -ComputerName localhost | Select-Object -Property "
    "Name,SwitchType,NetAdapterInterfaceDescription,Notes | ConvertTo-Csv -NoTypeInformation | "
    "Select-Object -Skip 1";

// Adds a fixed set of host adapters: two Ethernet ones, a loopback and a wireless one. The
// description of eth1 contains a comma and quotes, so matching it against a switch depends on
// correct CSV unquoting.
class HyperVNetworks : public HyperVFactory
{
protected:
    HyperVNetworks()
    {
        ON_CALL(*platform, get_network_interfaces_info)
            .WillByDefault(Return(std::map<std::string, HostInterfaceInfo>{
                {"eth0", {"eth0", "Ethernet", "Example Ethernet", {}, false}},
                {"eth1", {"eth1", "Ethernet", "Realtek, \"fast\" NIC", {}, false}},
                {"lo", {"lo", "Loopback", "loopback", {}, false}},
                {"wlan0", {"wlan0", "WiFi", "Wireless", {}, false}}}));
    }

    // Installed after the factory of the base class has been built. The tests still see these
    // adapters because networks() asks the platform when it is called.
    ReplacedSingleton<platform::Platform, MockPlatform> platform;
};

// Follows the listing from CSV text to descriptions and links, then checks which host adapters are
// added after the switches.
TEST_F(HyperVNetworks, listsTheSwitchesAndThenTheEthernetAdapters)
{
    // Fields are name, type, adapter description and notes. The rows cover a comma inside a name,
    // a doubled quote standing for one, a line break within quoted notes, an adapter that no
    // longer exists and an unknown switch type.
    host.answer(switch_listing,
                succeeds("\"Default Switch\",\"Internal\",\"\",\"\"\r\n"
                         "\"Uplink, main\",\"External\",\"Realtek, \"\"fast\"\" NIC\",\"made by "
                         "hand\"\r\n"
                         "\"Lab\",\"Private\",\"\",\"\"\r\n"
                         "\"Old\",\"External\",\"Some gone NIC\",\"\"\r\n"
                         "\"Odd\",\"Weird\",\"\",\"notes\nover two lines\"\r\n"));

    const auto networks = factory.networks();
    // "Uplink, main" unquotes to the description of eth1 and so links to it, which is why eth1
    // needs no authorization while eth0 does. "Old" matches no adapter and gets neither a link nor
    // a "via" part. Notes are appended in brackets when there are some. The loopback and wireless
    // adapters are left out. The comparison is of whole vectors, so the order counts: switches as
    // listed, then adapters.
    const std::vector<HostInterfaceInfo> expected{
        {"Default Switch", "switch", "Virtual Switch with internal networking", {}, false},
        {"Uplink, main",
         "switch",
         "Virtual Switch with external networking via \"eth1\" (made by hand)",
         {"eth1"},
         false},
        {"Lab", "switch", "Private virtual switch", {}, false},
        {"Old", "switch", "Virtual Switch with external networking", {}, false},
        {"Odd", "switch", "Unknown Virtual Switch type: Weird (notes\nover two lines)", {}, false},
        {"eth0", "Ethernet", "Example Ethernet", {}, true},
        {"eth1", "Ethernet", "Realtek, \"fast\" NIC", {}, false}};
    EXPECT_EQ(networks, expected);

    // The whole answer comes from a single command.
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_FALSE(host.calls()[0].in_session); // a one-off process
}

TEST_F(HyperVNetworks, refusesOutputItCannotRead)
{
    // The first two miss the required four fields by one on either side. In the third, the quote
    // before Internal closes the first field, and text follows where a comma or the end of the row
    // belongs.
    const std::vector<QString> outputs{"\"a\",\"Internal\",\"\"",            // three fields
                                       "\"a\",\"Internal\",\"\",\"\",\"x\"", // five
                                       "\"a,\"Internal\",\"\",\"\""};        // an open quote
    for (const auto& output : outputs)
    {
        // Each round replaces the scripted answer. The command itself succeeds, so the refusal
        // comes from reading its output, which the message repeats in full.
        host.answer(switch_listing, succeeds(output));
        EXPECT_EQ(message_of([this] { factory.networks(); }),
                  "Could not determine available networks - unexpected powershell output: " +
                      output.toStdString());
    }
}

TEST_F(HyperVNetworks, reportsAFailedListingAndAStrayLink)
{
    // The shell's error text is appended as "Detail:" if there is any. The bare fails() below has
    // none, and the message then ends after "command."
    host.answer(switch_listing, fails("access denied"));
    EXPECT_EQ(message_of([this] { factory.networks(); }),
              "Could not determine available networks - error executing powershell command. "
              "Detail: access denied");
    host.answer(switch_listing, fails());
    EXPECT_EQ(message_of([this] { factory.networks(); }),
              "Could not determine available networks - error executing powershell command.");

    // The description matches eth0, but an internal switch has no business with a physical
    // adapter, so the listing is refused instead of the link being dropped. The row lacks a line
    // end and is read all the same.
    host.answer(switch_listing, succeeds("\"In\",\"Internal\",\"Example Ethernet\",\"\""));
    EXPECT_EQ(message_of([this] { factory.networks(); }),
              "Unexpected link(s) for non-external switch: eth0");
}

// Empty output is a valid answer meaning no switches, unlike the malformed rows above. The two
// adapters are eth0 and eth1, and as no switch links either of them, both need authorization.
TEST_F(HyperVNetworks, noSwitchesLeaveEveryAdapterToAuthorize)
{
    host.answer(switch_listing, succeeds(""));
    const auto networks = factory.networks();
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_TRUE(networks[0].needs_authorization);
    EXPECT_TRUE(networks[1].needs_authorization);
}

TEST_F(HyperVFactory, createsAnExternalSwitchWithQuotedNames)
{
    // PowerShell writes a single quote within single quotes as two, so Lab's becomes Lab''s, both
    // as the adapter and inside the switch name built from it, "ExtSwitch (" plus the adapter plus
    // ")".
    const QString creation =
        "New-VMSwitch -NetAdapterName 'Lab''s uplink' -Name 'ExtSwitch (Lab''s uplink)' "
        "-AllowManagementOS $true -Notes 'Created by Kestrovia' -ComputerName localhost | "
        "Select-Object -ExpandProperty Name";
    // The command prints the new switch's name, and the factory compares that with the name it
    // asked for. The reply is therefore the plain name, without the doubled quote.
    host.answer(creation, succeeds("ExtSwitch (Lab's uplink)"));

    EXPECT_EQ(factory.create_bridge_with({"Lab's uplink", "Ethernet", "", {}, true}),
              "ExtSwitch (Lab's uplink)");
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(host.calls()[0].line, creation);
    EXPECT_FALSE(host.calls()[0].in_session);

    // A name cannot leave its quotes: "$(...)" and typographic quotes stay literal text.
    host.forget_calls();
    // Only the line sent matters in this part, so the command may fail, and the call is expected
    // to throw.
    host.otherwise([](const QString&) { return fails(); });
    // PowerShell also takes the typographic quote U+2019 as a single quote, so it has to be
    // doubled like the plain one. The $(...) part needs no change, since single quotes prevent
    // expansion.
    EXPECT_ANY_THROW(factory.create_bridge_with({"a\u2019$(rm -rf x)", "Ethernet", "", {}, true}));
    EXPECT_TRUE(host.lines()[0].startsWith(
        QString::fromUtf8("New-VMSwitch -NetAdapterName 'a\u2019\u2019$(rm -rf x)' -Name "
                          "'ExtSwitch (a\u2019\u2019$(rm -rf x))'")));
}

// Covers two ways to fail: the command reports an error, or it succeeds but prints a name other
// than the one asked for.
TEST_F(HyperVFactory, aSwitchCreationThatFailsOrAnswersOddlyFails)
{
    host.otherwise([](const QString&) { return fails("adapter in use"); });
    EXPECT_EQ(message_of(
                  [this] {
                      factory.create_bridge_with({"eth0", "Ethernet", "", {}, true});
                  }),
              "Could not create external switch - error executing powershell command. Detail: "
              "adapter in use");

    // "ExtSwitch (eth0)" was requested, so this reply counts as a failure despite the success, and
    // the odd output takes the place of the error detail.
    host.otherwise([](const QString&) { return succeeds("SomethingElse"); });
    EXPECT_EQ(message_of(
                  [this] {
                      factory.create_bridge_with({"eth0", "Ethernet", "", {}, true});
                  }),
              "Could not create external switch - error executing powershell command. Detail: "
              "SomethingElse");
}

// Images

void run_image_tool(const QStringList& arguments)
{
    QProcess tool;
    tool.start("qemu-img", arguments);
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

// Reads the format that qemu-img reports from the file's content, not from its extension.
std::string format_of(const fs::path& image)
{
    QProcess tool;
    tool.start("qemu-img", {"info", "--output=json", text(image)});
    // The result is not checked: a tool that does not start leaves the output empty, the search
    // finds nothing and the caller gets an empty string that matches no format.
    tool.waitForFinished(60000);
    const auto info = tool.readAllStandardOutput().toStdString();
    // The text searched for is 11 characters long, so the value starts at at + 11 and runs to the
    // next quote. With the match at 20, the value vhdx starts at 31, its closing quote is at 35,
    // and the length is 35 - 31 = 4.
    const auto at = info.find("\"format\": \"");
    return at == std::string::npos ? "" : info.substr(at + 11, info.find('"', at + 11) - at - 11);
}

TEST_F(HyperVFactory, convertsASourceImageToVhdxBesideIt)
{
    // The space checks that the path reaches the tool as one argument. The double extension below
    // checks that only the last part is replaced: disk.tar.img gives disk.tar.vhdx, not disk.vhdx.
    const auto folder = data / "my images";
    fs::create_directories(folder);
    const auto source = folder / "disk.tar.img";
    run_image_tool({"create", "-f", "raw", text(source), "1M"});

    VMImage image;
    image.path = source;
    image.id = "abc";
    const auto prepared = factory.prepare_source_image(image);

    EXPECT_EQ(prepared.path, folder / "disk.tar.vhdx");
    EXPECT_EQ(prepared.id, "abc");
    EXPECT_EQ(format_of(prepared.path), "vhdx");
    EXPECT_TRUE(fs::exists(source)); // the source stays
    // No partial file may remain next to the finished disk.
    EXPECT_FALSE(fs::exists(folder / "disk.tar.vhdx.part"));

    // One that is VHDX already is the disk itself.
    EXPECT_EQ(factory.prepare_source_image(prepared).path, prepared.path);
}

TEST_F(HyperVFactory, aFailedConversionLeavesNoDisk)
{
    // The file begins with the qcow2 signature and continues with filler, so the tool takes up the
    // image and then fails on its header.
    const auto source = data / "broken.qcow2";
    {
        // The inner scope closes the stream, so the bytes are on disk before the conversion reads
        // them.
        std::ofstream file{source, std::ios::binary};
        file << "QFI\xfb" << std::string(200, '\x7f');
    }
    VMImage image;
    image.path = source;

    EXPECT_THAT(message_of([&] { factory.prepare_source_image(image); }),
                testing::StartsWith("Conversion of image to vhdx failed with error: "));
    // Neither a disk under the final name, which could pass for a finished one, nor a partial file
    // may remain.
    EXPECT_FALSE(fs::exists(data / "broken.vhdx"));
    EXPECT_FALSE(fs::exists(data / "broken.vhdx.part"));
}

// Runs every process from a program that does not exist.
class MissingToolFactory : public ProcessFactory
{
public:
    using ProcessFactory::ProcessFactory;
    // Keeps the arguments of the requested process and swaps only the program. The base class
    // still builds the process, so the failure shows up where a missing tool would show it, at the
    // start.
    std::unique_ptr<Process> create_process(std::unique_ptr<ProcessSpec>&& spec) const override
    {
        return ProcessFactory::create_process(
            simple_process_spec("/nonexistent/qemu-img", spec->arguments()));
    }
};

// ReplacedSingleton takes a template to wrap the replacement type in. This one returns the type
// unchanged, since MissingToolFactory has no mock methods to wrap.
template <typename T>
using AsIs = T;

TEST(HyperVImageTool, aToolThatCannotStartIsAFailureNotATimeOut)
{
    TempDir data;
    StubAvailabilityZoneManager zones;
    HyperVVirtualMachineFactory factory{text(data.path()), zones};
    // The temporary stream is closed at the end of the statement, so the image is complete before
    // it is used.
    std::ofstream{data / "disk.img"} << std::string(4096, '\0');
    // Replaced after the factory is built, which is early enough because the process is requested
    // only when the conversion runs.
    ReplacedSingleton<ProcessFactory, MissingToolFactory, AsIs> tools;
    VMImage image;
    image.path = data / "disk.img";

    EXPECT_THAT(
        message_of([&] { factory.prepare_source_image(image); }),
        testing::AllOf(testing::StartsWith("Conversion of image to vhdx failed with error: "),
                       testing::HasSubstr("/nonexistent/qemu-img")));
}

// An overlay keeps only its differences and names a second file for the rest. Converting it would
// read that file too, so an image of this kind must be refused.
TEST_F(HyperVFactory, refusesAnImageThatNamesAnotherFile)
{
    const auto base = data / "base.raw";
    const auto overlay = data / "overlay.qcow2";
    // The base comes first: the overlay is created without a size of its own, and qemu-img takes
    // the size from the backing file.
    run_image_tool({"create", "-f", "raw", text(base), "1M"});
    run_image_tool({"create", "-f", "qcow2", "-F", "raw", "-b", text(base), text(overlay)});
    VMImage image;
    image.path = overlay;

    EXPECT_THAT(message_of([&] { factory.prepare_source_image(image); }),
                testing::StartsWith("Conversion of image to vhdx failed with error: "));
    EXPECT_FALSE(fs::exists(data / "overlay.vhdx"));
}

TEST_F(HyperVFactory, preparesTheInstanceDiskInASessionOfTheInstance)
{
    VMImage image;
    // The quote in the directory name must arrive doubled inside the single-quoted path. No disk
    // has to exist, as the scripted host runs nothing.
    image.path = data / "it's here" / "disk.vhdx";
    VirtualMachineDescription desc;
    desc.vm_name = "alpha";
    // 5G is 5 * 1024 * 1024 * 1024 = 5368709120 bytes, the number expected in the Resize-VHD line.
    desc.disk_space = MemorySize{"5G"};
    const auto path = "'" + text(data.path()) + "/it''s here/disk.vhdx'";

    factory.prepare_instance_image(image, desc);
    // The order matters, because Hyper-V does not accept sparse disk files: the flag has to be
    // cleared before the resize.
    EXPECT_EQ(host.lines(), (QStringList{"fsutil sparse setFlag " + path + " 0",
                                         "Resize-VHD -Path " + path + " -SizeBytes 5368709120"}));
    EXPECT_TRUE(host.calls()[0].in_session);

    host.forget_calls();
    host.answer("Resize-VHD -Path " + path + " -SizeBytes 5368709120", fails("too small"));
    EXPECT_EQ(message_of([&] { factory.prepare_instance_image(image, desc); }),
              "Failed to resize instance image");

    // The resize is still scripted to fail from the step before. Getting the message about the
    // sparse flag shows that the first failure ends the preparation.
    host.answer("fsutil sparse setFlag " + path + " 0", fails());
    EXPECT_EQ(message_of([&] { factory.prepare_instance_image(image, desc); }),
              "Failed to unsparse instance image");
}

TEST_F(HyperVFactory, removingAnInstanceRemovesItsMachineAndItsDirectory)
{
    const auto directory = fs::path{factory.get_instance_directory("alpha").toStdString()};
    fs::create_directories(directory);
    std::ofstream{directory / "disk.vhdx"} << "disk";
    // The removal of the machine fails here, and yet nothing is thrown and the directory is
    // deleted: a machine that is already gone must not keep its files in place.
    host.otherwise([](const QString&) { return fails("machine not found"); });

    factory.remove_resources_for("alpha");
    ASSERT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(host.calls()[0].line, "Remove-VM -Name 'alpha' -Force");
    EXPECT_FALSE(host.calls()[0].in_session);
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(HyperVFactory, makesInstancesInTheFirstZoneAndClonesIntoTheNewInstancesDirectory)
{
    testing::NiceMock<MockVMStatusMonitor> monitor;
    testing::NiceMock<MockSSHKeyProvider> keys;
    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
    // Only the question whether alpha exists fails, which sends the constructor into creating the
    // machine. All other lines succeed, including those of the clone.
    host.otherwise(
        [](const QString& line)
        { return line == "Get-VM -Name 'alpha'" ? fails("ObjectNotFound") : succeeds(); });

    VirtualMachineDescription desc;
    desc.vm_name = "alpha";
    desc.image.path = data / "alpha" / "disk.vhdx";
    const auto made = factory.create_virtual_machine(desc, keys, monitor);
    EXPECT_NE(dynamic_cast<HyperVVirtualMachine*>(made.get()), nullptr);
    EXPECT_EQ(made->get_zone().get_name(), zones.get_default_zone_name());
    EXPECT_EQ(made->instance_directory().absolutePath(), factory.get_instance_directory("alpha"));

    // The clone takes a copy of the source's seed image, so there has to be one in alpha's
    // directory.
    const auto source_dir = fs::path{factory.get_instance_directory("alpha").toStdString()};
    fs::create_directories(source_dir);
    std::ofstream{source_dir / "bootquill-config.iso"} << "seed";
    VMSpecs source, destination;
    source.default_mac_address = "52:54:00:00:00:01";
    destination.default_mac_address = "52:54:00:00:00:02";
    // Drops the lines of alpha's creation, so that the first line below is the first of the clone.
    host.forget_calls();

    const auto clone =
        factory.clone_instance(source, destination, "alpha", "beta", {}, keys, monitor);
    // The export goes directly into beta's own directory, and the DVD drive must point to the seed
    // copied there, not to alpha's.
    const auto target = factory.get_instance_directory("beta");
    EXPECT_EQ(clone->instance_directory().absolutePath(), target);
    EXPECT_EQ(host.lines().first(), "Export-VM -Name 'alpha' -Path '" + target + "'");
    EXPECT_TRUE(host.lines().contains("Add-VMDvdDrive -VMName 'beta' -Path '" + target +
                                      "/bootquill-config.iso'"));
    EXPECT_TRUE(fs::exists(target.toStdString() + "/bootquill-config.iso"));
}

TEST(HyperVFactorySelection, theDriverSettingHypervChoosesTheHyperVFactory)
{
    // Installed before the factory is made, so a question asked during construction would be
    // recorded.
    ScopedScriptedHost host;
    TempDir data;
    StubAvailabilityZoneManager zones;
    ReplacedSingleton<Settings, MockSettings> settings;
    ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(Return("hyperv"));

    const auto factory = platform::make_vm_factory(text(data.path()), zones);
    // An assertion, not an expectation, because the checks below dereference the pointer.
    ASSERT_NE(dynamic_cast<HyperVVirtualMachineFactory*>(factory.get()), nullptr);
    EXPECT_EQ(factory->backend_driver_name(), "hyperv");
    EXPECT_FALSE(factory->supports_availability_zones());
    EXPECT_EQ(factory->get_instance_directory("alpha"),
              text(data.path()) + "/vault/instances/alpha");
    EXPECT_TRUE(host.calls().empty()); // constructing it asks nothing of Hyper-V
}
} // namespace
} // namespace kestrovia::test
