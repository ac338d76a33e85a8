/*
 * Checks the VirtualBox machine factory by the VBoxManage and qemu-img command lines it produces,
 * the log lines it writes and the files it leaves behind. A fixture builds a temporary data folder
 * holding an executable script named VBoxManage, puts that folder first in PATH and sets up a
 * mocked default zone. Most tests add a fake process factory on top, which returns prepared
 * answers and records every argument list. The last three use the plain fixture, so lookup in PATH
 * and real processes are covered too. Answers have to be registered before the factory method that
 * triggers the run.
 */
#include "mocks/mock_availability_zone.h"
#include "mocks/mock_availability_zone_manager.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_settings.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mocks/mock_vm_status_monitor.h"
#include "platform/backends/virtualbox/fake_vboxmanage.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/platform/backends/virtualbox/vboxmanage.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_virtual_machine_factory.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_specs.h>

#include <QProcess>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using testing::_;
using testing::HasSubstr;
using testing::NiceMock;
using testing::Return;
using testing::ReturnRef;

QString qtext(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// Splits on single spaces and drops empty pieces, so a command can be written as it would be
// typed. An argument that may contain a space cannot be passed this way, which is why paths are
// appended with << instead.
QStringList words(const QString& text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string file_text(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// An executable "VBoxManage" in a folder of its own; the script answers "list -l bridgedifs" and
// appends each argument list, one argument a line, to "runs" beside it.
fs::path make_tool(const fs::path& folder)
{
    fs::create_directories(folder);
    const auto tool = folder / "VBoxManage";
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before it can be run. The extra echo ends each recorded run with an empty line, which keeps
    // two runs apart in "runs".
    std::ofstream{tool} << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/runs\"\n"
                        << "echo >> \"$(dirname \"$0\")/runs\"\n"
                        << "if [ \"$1\" = list ]; then\n"
                        << "  printf 'Name:            lo\\nMediumType:      Ethernet\\n"
                           "Wireless:        No\\n\\n'\n"
                        << "fi\n";
    // A file created through a stream has no execute permission, and without it the script could
    // not be started as a program.
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
}

// Asks the real qemu-img what an image contains, whatever its extension says. The result is the
// text after the first "format" key, or an empty string when the key is missing, as it is when the
// program could not run.
std::string qemu_img_format(const fs::path& image)
{
    QProcess tool;
    tool.start("qemu-img", {"info", "--output=json", qtext(image)});
    tool.waitForFinished(60000);
    const auto text = tool.readAllStandardOutput().toStdString();
    const auto at = text.find("\"format\": \"");
    // The searched text is 11 characters long, quotes and space included. If it is found at 0 and
    // followed by vdi and a quote, the value starts at 11, the closing quote is at 14, and 14 - 11
    // gives the 3 characters to take.
    return at == std::string::npos ? "" : text.substr(at + 11, text.find('"', at + 11) - at - 11);
}

// Owns everything a factory needs, for the length of one test. The members are constructed in the
// order they are declared, and several are built from earlier ones, so the order matters.
class VirtualBoxFactoryTest : public testing::Test
{
protected:
    VirtualBoxFactoryTest()
    {
        make_tool(bin);
        // Only zone1 is given an answer here. A test in which a description names another zone
        // relies on the factory asking for the default zone instead.
        ON_CALL(zones, get_default_zone_name()).WillByDefault(Return("zone1"));
        ON_CALL(zones, get_zone(std::string{"zone1"})).WillByDefault(ReturnRef(zone1));
        ON_CALL(zone1, is_available()).WillByDefault(Return(true));
        ON_CALL(zone1, get_name()).WillByDefault(ReturnRef(zone1_name));
    }

    // The zone manager is passed by reference. It is a fixture member and so outlives the factory,
    // which is a local of the test body.
    std::unique_ptr<VirtualBoxVirtualMachineFactory> make_factory()
    {
        return std::make_unique<VirtualBoxVirtualMachineFactory>(qtext(data.path()), zones);
    }

    fs::path instances_dir() const { return data / "virtualbox/vault/instances"; }

    ScopedCapturingLogger logger;
    // Has to come before bin and search_path, which are derived from this folder while the fixture
    // is being constructed.
    TempDir data;
    const fs::path bin = data / "bin";
    // The tool's folder first; the host's own tools (qemu-img among them) after it.
    const std::string search_path = bin.string() + ":/usr/bin:/bin";
    ScopedEnv path{"PATH", QByteArray::fromStdString(search_path)};
    NiceMock<MockAvailabilityZoneManager> zones;
    // The mocked get_name() returns a reference to this string, so it must live as long as the
    // zone does and cannot be a temporary.
    const std::string zone1_name{"zone1"};
    NiceMock<MockAvailabilityZone> zone1;
    NiceMock<MockVMStatusMonitor> monitor;
    NiceMock<MockSSHKeyProvider> keys;
};

// Puts a fake in place of the process factory. The base fixture is constructed first, so PATH and
// the script are ready by then, but tests on this fixture look at recorded calls rather than at
// the script's output.
class VirtualBoxFactory : public VirtualBoxFactoryTest
{
protected:
    ReplacedSingleton<ProcessFactory, FakeVBoxManage, AsIs> tool;
};

TEST_F(VirtualBoxFactory, the_factory_of_the_virtualbox_driver)
{
    const auto factory = make_factory();

    EXPECT_EQ(factory->get_backend_directory_name(), "virtualbox");
    EXPECT_EQ(factory->backend_driver_name(), "virtualbox");
    EXPECT_EQ(factory->get_backend_version_string(), "virtualbox");
    EXPECT_FALSE(factory->supports_availability_zones());
    EXPECT_EQ(factory->get_instance_directory("alpha"), qtext(instances_dir() / "alpha"));
    EXPECT_NO_THROW(factory->hypervisor_health_check());

    // An interface marked for automatic setup is passed in on purpose: even that one must come
    // back unchanged.
    std::vector<NetworkInterface> extras{{"eth0", "52:54:00:00:00:02", true}};
    const auto before = extras;
    factory->prepare_networking(extras);
    EXPECT_EQ(extras, before);
    EXPECT_EQ(message_of<NotImplementedOnThisBackendException>(
                  [&] {
                      factory->create_bridge_with({"eth0", "Ethernet", "", {}, false});
                  }),
              "The bridge creation feature is not implemented on this backend.");
    // Covers all the calls above: names, version, health check, network preparation and the
    // refused bridge are answered without running a tool.
    EXPECT_TRUE(tool->calls().empty());
}

TEST_F(VirtualBoxFactory, every_instance_lives_in_the_first_zone)
{
    // The description below asks for zone2, and a single lookup of that zone makes the test fail.
    EXPECT_CALL(zones, get_zone(std::string{"zone2"})).Times(0);
    // Once a method has an expectation, a call that matches none of them is an error. The lookup
    // of zone1 therefore needs one of its own, and the default set in the fixture is not enough.
    EXPECT_CALL(zones, get_zone(std::string{"zone1"})).WillRepeatedly(ReturnRef(zone1));
    const auto factory = make_factory();
    // The serial log is created in this folder before createvm runs, so the folder is made first.
    fs::create_directories(instances_dir() / "vm1");
    VirtualMachineDescription desc;
    desc.vm_name = "vm1";
    desc.zone = "zone2";
    desc.default_mac_address = "52:54:00:00:00:01";
    desc.image.path = instances_dir() / "vm1/disk.vdi";

    const auto vm = factory->create_virtual_machine(desc, keys, monitor);

    EXPECT_EQ(&vm->get_zone(), &zone1);
    // The base folder is the parent of the instance's folder, because VirtualBox itself adds a
    // folder named after the VM below it.
    EXPECT_TRUE(tool->was_called(words("createvm --name vm1 --basefolder")
                                 << qtext(instances_dir()) << "--ostype"
                                 << "orlena_64"
                                 << "--register"));
}

TEST_F(VirtualBoxFactory, a_clone_is_made_from_the_source_vm_in_the_first_zone)
{
    // The seed in this test is plain text and not an ISO, so rewriting it is mocked. What remains
    // visible is that the factory copies the file and then asks for the copy to be adapted.
    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seeds;
    const auto factory = make_factory();
    fs::create_directories(instances_dir() / "vm1");
    std::ofstream{instances_dir() / "vm1/bootquill-config.iso"} << "seed";
    VMSpecs specs;
    specs.num_cores = 1;
    specs.default_mac_address = "52:54:00:00:00:09";
    // Asks for another zone on purpose; the clone must still end up in zone1.
    specs.zone = "zone2";
    EXPECT_CALL(*seeds, adapt_for_clone("52:54:00:00:00:09", _, "vm1-clone1",
                                        instances_dir() / "vm1-clone1/bootquill-config.iso"))
        .Times(1);

    const auto clone =
        factory->clone_instance(specs, specs, "vm1", "vm1-clone1", {}, keys, monitor);

    EXPECT_EQ(&clone->get_zone(), &zone1);
    // Guards front() below, which must not be called on an empty list.
    ASSERT_FALSE(tool->calls().empty());
    // Only the first four words are compared: the clone comes first and names source and target.
    // The options that follow are checked in the tests of the virtual machine.
    EXPECT_EQ(tool->calls().front().mid(0, 4), words("clonevm vm1 --name vm1-clone1"));
    EXPECT_EQ(file_text(instances_dir() / "vm1-clone1/bootquill-config.iso"), "seed");
}

TEST_F(VirtualBoxFactory, bridged_interfaces_take_their_type_and_description_from_either_side)
{
    ReplacedSingleton<platform::Platform, MockPlatform> platform;
    // What the host knows about its interfaces. The tb0 entry has an empty type on purpose, to
    // reach the case where neither side can name one.
    ON_CALL(*platform, get_network_interfaces_info())
        .WillByDefault(Return(std::map<std::string, HostInterfaceInfo>{
            {"en0", {"en0", "Ethernet", "Example Ethernet", {}, false}},
            {"eth1", {"eth1", "Ethernet", "Realtek PCIe GbE", {}, false}},
            {"tb0", {"tb0", "", "Thunderbolt bridge", {}, false}},
            {"wlan0", {"wlan0", "WiFi", "Example Wireless 9560", {}, false}},
        }));
    const auto factory = make_factory();

    // One block of the tool's listing and the single record it must become.
    struct Case
    {
        std::string block;
        NetworkInterfaceInfo expected;
    };
    // The type is decided in steps. "Wireless: Yes" gives wifi; otherwise the word Thunderbolt in
    // the tool's own description gives thunderbolt; otherwise the platform's type is used, and
    // unknown if that is empty. MediumType does not decide: tb0 has Ethernet there and still
    // becomes unknown. A description after the name, as in "en0: Wireless LAN", wins over the
    // platform's. The cut-off "Thunderbol" shows that the whole word is needed.
    const std::vector<Case> cases{
        {"Name:            en0: Wireless LAN\nGUID:            00000000\nMediumType:      "
         "Ethernet\nWireless:        Yes\n",
         {"en0", "wifi", "Wireless LAN", {}, false}},
        {"Name: en0: Thunderbolt Ethernet Slot 1\nMediumType: Ethernet\nWireless: No\n",
         {"en0", "thunderbolt", "Thunderbolt Ethernet Slot 1", {}, false}},
        {"Name: en0: Thunderbol\nMediumType: Ethernet\nWireless: No\n",
         {"en0", "Ethernet", "Thunderbol", {}, false}},
        // Lower case is not VirtualBox's yes; without a description the platform's is used.
        {"Name: eth1\r\nMediumType: Ethernet\r\nWireless: yes\r\n",
         {"eth1", "Ethernet", "Realtek PCIe GbE", {}, false}},
        // Named by the adapter's long name: the record carries the host's short one.
        {"Name: Example Wireless 9560\nMediumType: Ethernet\nWireless: Yes\n",
         {"wlan0", "wifi", "Example Wireless 9560", {}, false}},
        {"Name: tb0\nMediumType: Ethernet\nWireless: No\n",
         {"tb0", "unknown", "Thunderbolt bridge", {}, false}},
    };
    for (const auto& [block, expected] : cases)
    {
        // The answer is replaced in each round while the factory stays the same, so this also
        // shows that networks() asks the tool again on every call.
        tool->on(words("list -l bridgedifs"), FakeAnswer{0, block, {}, std::nullopt});
        EXPECT_EQ(factory->networks(), std::vector<NetworkInterfaceInfo>{expected}) << block;
    }
}

TEST_F(VirtualBoxFactory, an_interface_unknown_to_the_host_is_left_out_and_a_nameless_block_fails)
{
    ReplacedSingleton<platform::Platform, MockPlatform> platform;
    ON_CALL(*platform, get_network_interfaces_info())
        .WillByDefault(Return(std::map<std::string, HostInterfaceInfo>{
            {"eth0", {"eth0", "Ethernet", "virtio_net", {}, false}},
            {"eth1", {"eth1", "Ethernet", "e1000", {}, false}},
        }));
    const auto factory = make_factory();

    // Blocks are separated by an empty line, here once with LF, once with CRLF, and with a surplus
    // newline at the end. That must give three blocks, not four.
    tool->on(words("list -l bridgedifs"), FakeAnswer{0,
                                                     "Name: eth0\nMediumType: Ethernet\n\n"
                                                     "Name: vboxnet9\nMediumType: Ethernet\r\n\r\n"
                                                     "Name: eth1\nMediumType: Ethernet\n\n\n",
                                                     {},
                                                     std::nullopt});
    const auto found = factory->networks();
    // Stops the test before the indexing below if the list is shorter than expected.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, "eth0");
    EXPECT_EQ(found[1].id, "eth1");
    EXPECT_TRUE(logger->contains(logging::Level::warning, "virtualbox factory",
                                 "Network interface \"vboxnet9\" not recognized by platform"));
    // The count is of the blocks read, taken before the unknown interface is dropped: 3 found, 2
    // returned.
    EXPECT_TRUE(logger->contains(logging::Level::info, "virtualbox factory",
                                 "VirtualBox found 3 interface(s)"));

    // The first block is valid, the second has no name. One such block makes the whole call throw
    // instead of returning a partial list, and the message quotes just that block.
    tool->on(words("list -l bridgedifs"),
             FakeAnswer{0, "Name: eth0\n\nGUID: 1234\nMediumType: Ethernet", {}, std::nullopt});
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory->networks(); }),
              "Unexpected data from VBoxManage: \"GUID: 1234\nMediumType: Ethernet\"");

    // A tool that fails gives what it printed: here nothing.
    tool->on(words("list -l bridgedifs"), FakeAnswer::failure("no service"));
    // The tool did start here and exited with an error, which counts as an empty listing. A tool
    // that could not be started at all makes networks() throw instead.
    EXPECT_TRUE(factory->networks().empty());
    EXPECT_TRUE(logger->contains(logging::Level::info, "virtualbox factory",
                                 "VirtualBox found 0 interface(s)"));
}

TEST_F(VirtualBoxFactory, a_source_image_becomes_a_vdi_beside_it)
{
    // Two dots in the name show that only the last extension is replaced: a.b.img becomes a.b.vdi
    // and not a.vdi.
    const auto source = data / "a.b.img";
    QProcess create;
    // The image is qcow2 although its extension is img, so the format passed to the conversion has
    // to come from the content. This process is started by the test directly and does not appear
    // among the recorded calls.
    create.start("qemu-img", {"create", "-q", "-f", "qcow2", qtext(source), "1M"});
    ASSERT_TRUE(create.waitForFinished(60000));
    ASSERT_EQ(create.exitCode(), 0);
    const auto factory = make_factory();
    VMImage image;
    image.path = source;
    image.id = "abc";

    const auto prepared = factory->prepare_source_image(image);

    EXPECT_EQ(prepared.path, data / "a.b.vdi");
    EXPECT_EQ(prepared.id, "abc");
    EXPECT_EQ(qemu_img_format(prepared.path), "vdi");
    EXPECT_TRUE(fs::exists(source));
    // The conversion writes to the .part name and the disk gets its final name afterwards. An
    // interrupted run therefore cannot leave half a disk under the name that later steps use.
    EXPECT_FALSE(fs::exists(data / "a.b.vdi.part"));
    // The tool is told what the source is.
    EXPECT_EQ(joined(tool->calls_of("qemu-img")),
              std::vector<std::string>{fmt::format("convert -f qcow2 -O vdi {} {}", source.string(),
                                                   (data / "a.b.vdi.part").string())});

    // A VDI already is one, and is never converted into itself.
    tool->clear_calls();
    EXPECT_EQ(factory->prepare_source_image(prepared), prepared);
    EXPECT_TRUE(tool->calls_of("qemu-img").empty());
}

TEST_F(VirtualBoxFactory, a_failed_conversion_reports_the_tool_and_leaves_no_disk)
{
    const auto source = data / "disk.img";
    std::ofstream{source} << std::string(4096, '\0');
    const auto factory = make_factory();
    VMImage image;
    image.path = source;

    // The last argument names the program the answer belongs to, here qemu-img instead of
    // VBoxManage.
    tool->on({"convert"}, FakeAnswer::failure("qemu-img: Could not open the image"), "qemu-img");
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory->prepare_source_image(image); }),
              "Conversion of image to VDI failed (Process returned exit code: 1) with the "
              "following output:\nqemu-img: Could not open the image");
    EXPECT_FALSE(fs::exists(data / "disk.vdi"));

    // A tool that reports success without writing the disk.
    tool->on({"convert"}, FakeAnswer{}, "qemu-img");
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory->prepare_source_image(image); }),
              "vdi image file is missing");
    // The source survives both failures, so the preparation can be tried again.
    EXPECT_TRUE(fs::exists(source));
}

TEST_F(VirtualBoxFactory, an_instance_image_gets_its_own_uuid_and_its_size_or_the_launch_fails)
{
    const auto factory = make_factory();
    VMImage image;
    image.path = instances_dir() / "vm1/disk.vdi";
    VirtualMachineDescription desc;
    desc.vm_name = "vm1";
    // The resize option of modifyhd counts in megabytes, so 5G becomes 5 * 1024 = 5120 in the
    // command below.
    desc.disk_space = MemorySize{"5G"};
    const auto disk = image.path.string();

    // The new UUID comes before the resize. VirtualBox does not accept two disks with the same
    // UUID, and copies of one source image would share it.
    factory->prepare_instance_image(image, desc);
    EXPECT_EQ(joined(tool->calls()),
              (std::vector<std::string>{"internalcommands sethduuid " + disk,
                                        "modifyhd " + disk + " --resize 5120"}));

    // The answer is registered for the first word only and applies whatever path and size follow.
    tool->on(words("modifyhd"), FakeAnswer::failure("cannot shrink"));
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory->prepare_instance_image(image, desc); }),
              "Could not resize image: cannot shrink");

    // Forgets the earlier runs, so that the count of 1 below proves that a failed UUID change
    // stops the preparation before the resize.
    tool->clear_calls();
    tool->on(words("internalcommands sethduuid"), FakeAnswer::failure("not a VDI"));
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory->prepare_instance_image(image, desc); }),
              "Could not generate a new UUID: not a VDI");
    EXPECT_EQ(tool->calls().size(), 1u);
}

TEST_F(VirtualBoxFactory, removal_powers_off_unregisters_and_closes_the_seed)
{
    const auto factory = make_factory();
    // The line that describes the seed's drive and the commands that must follow from it, in
    // order.
    struct Case
    {
        std::string seed_line;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases{
        {"\"SATA_0-1-0\"=\"/data/vm1/bootquill-config.iso\"",
         {"controlvm vm1 poweroff", "unregistervm vm1 --delete",
          "closemedium dvd /data/vm1/bootquill-config.iso"}},
        // An empty drive has nothing to close.
        {"\"SATA_0-1-0\"=\"emptydrive\"", {"controlvm vm1 poweroff", "unregistervm vm1 --delete"}},
    };
    for (const auto& [seed_line, commands] : cases)
    {
        // Removal deletes this folder, so it is made again for each round.
        fs::create_directories(instances_dir() / "vm1");
        std::ofstream{instances_dir() / "vm1/disk.vdi"} << "disk";
        tool->clear_calls();
        // SATA_0-1-0 stands for controller, port and device: the disk is on port 0 and the seed on
        // port 1. The seed's path is known from this report alone, and the report is gone once the
        // VM is unregistered, so it has to be read first.
        tool->on(words("showvminfo vm1"),
                 FakeAnswer{0,
                            "name=\"vm1\"\nVMState=\"running\"\n\"SATA_0-0-0\"=\"/data/vm1/"
                            "disk.vdi\"\n" +
                                seed_line + "\n",
                            {},
                            std::nullopt});

        factory->remove_resources_for("vm1");

        // The order matters to VirtualBox: a running VM cannot be unregistered, and a medium
        // cannot be closed while a registered VM still uses it. The showvminfo queries are not
        // part of commands().
        EXPECT_EQ(joined(tool->commands()), commands);
        EXPECT_FALSE(fs::exists(instances_dir() / "vm1"));
    }
    // Comes from the round with the empty drive, where no path could be read.
    EXPECT_TRUE(logger->contains(logging::Level::warning, "vm1",
                                 "Could not find the bootquill ISO path for removal."));
}

TEST_F(VirtualBoxFactory, removal_of_a_vm_virtualbox_does_not_know_logs_and_goes_on)
{
    const auto factory = make_factory();
    tool->on(words("controlvm vm1 poweroff"), FakeAnswer::failure("no machine vm1"));
    tool->on(words("unregistervm vm1"), FakeAnswer::failure("no machine vm1"));

    // Each failed step is logged and the next one still runs, so a VM that is already gone from
    // VirtualBox does not block the removal. A failed power-off is a warning, a failed
    // unregistration an error.
    EXPECT_NO_THROW(factory->remove_resources_for("vm1"));

    EXPECT_TRUE(
        logger->contains(logging::Level::warning, "vm1", "Could not power off VM: no machine vm1"));
    EXPECT_TRUE(
        logger->contains(logging::Level::error, "vm1", "Could not unregister VM: no machine vm1"));
    EXPECT_TRUE(logger->contains(logging::Level::warning, "vm1",
                                 "Could not find the bootquill ISO path for removal."));
}

TEST_F(VirtualBoxFactoryTest, the_driver_setting_selects_the_factory_when_the_tool_is_there)
{
    ReplacedSingleton<Settings, MockSettings> settings;
    ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(Return("virtualbox"));

    // Goes through the general entry point instead of make_factory(), so that the choice by
    // setting is what is tested.
    const auto factory = platform::make_vm_factory(qtext(data.path()), zones);
    EXPECT_NE(dynamic_cast<VirtualBoxVirtualMachineFactory*>(factory.get()), nullptr);
    // A second factory in the same process shows what must not happen twice: the log line and the
    // addition to PATH.
    const auto second = platform::make_vm_factory(qtext(data.path()), zones);
    // Each run looks for the tool; where it was found is logged once.
    factory->networks();
    second->networks();

    const auto found = fmt::format("Using VBoxManage at {}", (bin / "VBoxManage").string());
    // Counts exact matches, since a plain search of the log would also pass if the line were there
    // twice.
    int logged = 0;
    for (const auto& message : logger->messages(logging::Level::info))
        logged += message == found ? 1 : 0;
    EXPECT_EQ(logged, 1);
    // VirtualBox's own folder comes last, once however often the factory is made.
    EXPECT_EQ(qgetenv("PATH").toStdString(),
              search_path + ":" + virtualbox::default_installation_folder);
}

// Nothing checks that the tool is there: the factory is made, and each operation that needs the
// tool fails as a run that could not start, saying where the tool was looked for. Removal goes on
// as with any failed run.
TEST_F(VirtualBoxFactoryTest, on_a_host_without_the_tool_each_run_fails_with_the_reason)
{
    const auto empty = data / "empty";
    fs::create_directories(empty);
    // Neither a folder without the tool nor a relative entry counts.
    ScopedEnv no_tool{"PATH", QByteArray::fromStdString(empty.string() + "::bin:.")};
    // With the data folder as working directory, the entry bin does lead to a VBoxManage. The
    // lookup must still ignore it, because it is relative.
    ASSERT_EQ(::chdir(data.path().c_str()), 0);
    const auto reason =
        fmt::format("VBoxManage is not in the daemon's PATH ({}::bin:.)", empty.string());
    EXPECT_EQ(virtualbox::missing_tool_reason(), reason);

    std::unique_ptr<VirtualBoxVirtualMachineFactory> factory;
    ASSERT_NO_THROW(factory = make_factory());
    EXPECT_NO_THROW(factory->hypervisor_health_check());

    VMImage image;
    image.path = instances_dir() / "vm1/disk.vdi";
    VirtualMachineDescription desc;
    desc.vm_name = "vm1";
    desc.disk_space = MemorySize{"5G"};
    // The UUID change is the first command of the preparation, so its message is the one that
    // carries the reason.
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory->prepare_instance_image(image, desc); }),
              "Could not generate a new UUID: " + reason);
    // A tool that could not run listed nothing: no empty list of interfaces.
    EXPECT_EQ(message_of<std::runtime_error>([&] { factory->networks(); }),
              "Cannot list the host's interfaces: " + reason);
    EXPECT_NO_THROW(factory->remove_resources_for("vm1"));
    EXPECT_TRUE(
        logger->contains(logging::Level::error, "vm1", "Could not unregister VM: " + reason));
    // The working directory belongs to the whole process. It is set back so that later tests do
    // not start in a temporary folder.
    ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(VirtualBoxFactoryTest, the_tool_runs_as_a_process_of_the_daemon)
{
    ReplacedSingleton<platform::Platform, MockPlatform> platform;
    ON_CALL(*platform, get_network_interfaces_info())
        .WillByDefault(Return(std::map<std::string, HostInterfaceInfo>{
            {"lo", {"lo", "Loopback", "loopback", {}, false}}}));
    const auto factory = make_factory();

    // The script reports MediumType Ethernet for lo, yet the type is Loopback: it comes from the
    // platform here as well.
    EXPECT_EQ(factory->networks(),
              (std::vector<NetworkInterfaceInfo>{{"lo", "Loopback", "loopback", {}, false}}));
    // One line for each argument and one empty line prove a single run with three separate
    // arguments. A command passed as one string would have given one line.
    EXPECT_EQ(file_text(bin / "runs"), "list\n-l\nbridgedifs\n\n");
}
} // namespace
} // namespace kestrovia::test
