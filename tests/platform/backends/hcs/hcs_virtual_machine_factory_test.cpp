// The HCS factory: zone networks at construction, instances in their zone's network, images
// prepared with the image tool (the real one, on small images), disks resized and cloned, the
// host feature check, the removal of an instance, and the choice of the factory by the driver.
#include "hcs_instance_fixture.h"
#include "mocks/mock_availability_zone_manager.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_settings.h"

#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/platform/backends/hcs/hcs_factory_exceptions.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_factory.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/vm_specs.h>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace testing;
using hyperv::E_FAIL;
using hyperv::HCSVirtualMachineFactory;
using hyperv::ImageConversionException;

// Tests look for both halves of this result: the resize error quotes the code 0x80004005, the
// clone error quotes the text "it failed".
const OperationResult failure{E_FAIL, u"it failed"};

// Leaves a type as it is. `tools` hands it to `ReplacedSingleton` because
// `RecordingProcessFactory` has no mocked methods and so needs no gMock wrapper such as
// `NiceMock`.
template <typename T>
using AsIs = T;

// Records the arguments of every run of the image tool; runs another program in its place when
// told to.
class RecordingProcessFactory : public ProcessFactory
{
public:
    using ProcessFactory::ProcessFactory;

    std::unique_ptr<Process> create_process(std::unique_ptr<ProcessSpec>&& spec) const override
    {
        // Recorded before the spec is moved away below, and before anything starts, so a program
        // that cannot be started counts as a run too.
        runs.push_back(spec->arguments());
        // The replacement gets the very arguments meant for the image tool, which lets a script
        // find the output path among them.
        if (replacement)
            return ProcessFactory::create_process(
                simple_process_spec(*replacement, spec->arguments()));
        return ProcessFactory::create_process(std::move(spec));
    }

    // Mutable because `create_process` is const in the base class.
    mutable std::vector<QStringList> runs;
    std::optional<QString> replacement;
};

// Starts qemu-img directly and not through `ProcessFactory`, so images made for a test do not show
// up in `tools->runs`. A failed ASSERT leaves only this function; the calling test goes on.
void run_tool(const QStringList& arguments)
{
    QProcess tool;
    tool.start("qemu-img", arguments);
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

// Returns the format that qemu-img itself detects, or an empty string if its output names none,
// which then fails the comparison in the test.
std::string format_of(const fs::path& image)
{
    QProcess tool;
    tool.start("qemu-img", {"info", "--output=json", QString::fromStdString(image.string())});
    tool.waitForFinished(60000);
    const auto text = tool.readAllStandardOutput().toStdString();
    const auto at = text.find("\"format\": \"");
    // The marker is 11 characters long, so the value starts at `at + 11` and ends before the next
    // quote. With the marker at 0 and the value vhdx, that quote is at 15 and the length is 15 -
    // 11 - 0 = 4.
    return at == std::string::npos ? "" : text.substr(at + 11, text.find('"', at + 11) - at - 11);
}

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

class HCSFactory : public HcsInstanceTest
{
protected:
    HCSFactory()
    {
        // `Const` selects the const overload of `get_zones`. The list holds a reference to the
        // fixture's one zone, so the factory sees a single zone when it sets up its networks.
        ON_CALL(Const(zones), get_zones())
            .WillByDefault(Return(AvailabilityZoneManager::Zones{std::cref(zone)}));
        // The return type is spelled out because a lambda would otherwise deduce a value and not a
        // reference to `zone`. Names other than `zone_name` throw, which the test with "zone9"
        // relies on.
        ON_CALL(zones, get_zone(_))
            .WillByDefault(
                [this](const std::string& name) -> AvailabilityZone&
                {
                    if (name != zone_name)
                        throw AvailabilityZoneNotFound{name};
                    return zone;
                });
        ON_CALL(zone, get_subnet()).WillByDefault(ReturnRef(subnet));
    }

    // The constructor already creates the zone networks, so expectations and failures for
    // `create_network` have to be set before this is called.
    std::unique_ptr<HCSVirtualMachineFactory> make_factory()
    {
        return std::make_unique<HCSVirtualMachineFactory>(text(data.path()), zones);
    }

    // Fills the other fields with fixed values, so that comparing whole images shows whether
    // preparation changed anything besides the path.
    VMImage image_at(const fs::path& path) const
    {
        VMImage image;
        image.path = path;
        image.id = "abc123";
        image.original_release = "24.04";
        image.aliases = {"lts"};
        return image;
    }

    // A stand-in for the image tool, as a shell script.
    void replace_tool_with(const std::string& script)
    {
        const auto file = data / "fake-qemu-img";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream{file} << "#!/bin/sh\n" << script;
        fs::permissions(file, fs::perms::owner_all);
        tools->replacement = text(file);
    }

    TempDir data;
    Subnet subnet{"10.97.0.0/24"};
    NiceMock<MockAvailabilityZoneManager> zones;
    ReplacedSingleton<ProcessFactory, RecordingProcessFactory, AsIs> tools;
};

// The expectation comes before the factory because the network is created during construction,
// once for the single zone and under a name that contains the zone's.
TEST_F(HCSFactory, theFactoryOfTheHcsDriver)
{
    EXPECT_CALL(*services.hcn, create_network(Field(&hyperv::hcn::CreateNetworkParameters::name,
                                                    "Kestrovia vNetwork (zone1)")))
        .Times(1);
    const auto factory = make_factory();

    EXPECT_EQ(factory->get_backend_directory_name(), "hcs");
    EXPECT_EQ(factory->backend_driver_name(), "hcs");
    EXPECT_TRUE(factory->supports_availability_zones());
    EXPECT_EQ(factory->get_instance_directory("alpha"),
              text(data.path()) + "/hcs/vault/instances/alpha");
}

// The exception leaves the constructor, so there is no factory that lacks one of its networks.
TEST_F(HCSFactory, aZoneWithoutNetworkStopsTheConstruction)
{
    ON_CALL(*services.hcn, create_network).WillByDefault(Return(failure));
    EXPECT_THROW(make_factory(), hyperv::CreateNetworkException);
}

// The endpoint refers to its network by a GUID generated from the network's name, so the test can
// compute the expected value from the name alone.
TEST_F(HCSFactory, anInstanceJoinsTheNetworkOfItsZone)
{
    const auto factory = make_factory();
    desc.vm_name = "alpha";
    const auto vm = factory->create_virtual_machine(desc, keys, monitor);

    EXPECT_EQ(services.endpoints.at(primary_endpoint).network_guid,
              utils::generate_uuid("Kestrovia vNetwork (zone1)"));
    EXPECT_EQ(vm->vm_name(), "alpha");
}

// The zone is looked up before anything is opened or created in the services, so an unknown zone
// leaves nothing behind to release.
TEST_F(HCSFactory, anInstanceOfAnUnknownZoneIsNeverCreated)
{
    const auto factory = make_factory();
    desc.zone = "zone9";
    EXPECT_CALL(*services.hcs, open_compute_system).Times(0);
    EXPECT_CALL(*services.hcn, create_endpoint).Times(0);

    EXPECT_THROW(factory->create_virtual_machine(desc, keys, monitor), AvailabilityZoneNotFound);
}

// The tool writes to `image.vhdx.part` and the result appears as `image.vhdx`, so a file under the
// final name is a finished conversion. The source stays, and only the path of the returned image
// differs.
TEST_F(HCSFactory, aSourceImageIsConvertedBesideItIntoADynamicVhdx)
{
    const auto source = data / "image.img";
    run_tool({"create", "-f", "raw", text(source), "4M"});
    const auto factory = make_factory();

    const auto prepared = factory->prepare_source_image(image_at(source));

    const auto target = data / "image.vhdx";
    auto expected = image_at(source);
    expected.path = target;
    EXPECT_EQ(prepared, expected);
    EXPECT_EQ(format_of(target), "vhdx");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(data / "image.vhdx.part"));
    // A single run means that the source format passed with `-f` was found without asking the
    // image tool through the process factory.
    ASSERT_EQ(tools->runs.size(), 1u);
    EXPECT_EQ(tools->runs[0], (QStringList{"convert", "-f", "raw", "-o", "subformat=dynamic", "-O",
                                           "vhdx", text(source), text(data / "image.vhdx.part")}));
}

// The extension is added when there is none to replace: "image" becomes "image.vhdx", just as
// "image.img" does. The source is qcow2 here, so a format other than raw is converted as well.
TEST_F(HCSFactory, aSourceWithoutExtensionGetsOne)
{
    const auto source = data / "image";
    run_tool({"create", "-f", "qcow2", text(source), "4M"});
    const auto factory = make_factory();

    EXPECT_EQ(factory->prepare_source_image(image_at(source)).path, data / "image.vhdx");
    EXPECT_EQ(format_of(data / "image.vhdx"), "vhdx");
}

// Source and target would be the same path here. The unchanged write time and the empty list of
// runs show that the file is neither converted onto itself nor touched.
TEST_F(HCSFactory, aSourceThatIsAVhdxAlreadyIsUsedAsItIs)
{
    const auto source = data / "image.vhdx";
    run_tool({"create", "-f", "vhdx", text(source), "4M"});
    const auto before = fs::last_write_time(source);
    const auto factory = make_factory();

    EXPECT_EQ(factory->prepare_source_image(image_at(source)), image_at(source));
    EXPECT_EQ(fs::last_write_time(source), before);
    EXPECT_TRUE(tools->runs.empty());
}

// The qcow2 image names `host-file` as its backing file, and a conversion would copy that file's
// contents into the new disk. The refusal comes before the tool is started, so `runs` stays empty.
TEST_F(HCSFactory, aSourceThatRefersToOtherFilesIsNotConverted)
{
    const auto secret = data / "host-file";
    std::ofstream{secret} << "host data";
    const auto source = data / "image.qcow2";
    run_tool({"create", "-f", "qcow2", "-b", text(secret), "-F", "raw", text(source), "4M"});
    const auto factory = make_factory();

    EXPECT_THAT(
        [&] { factory->prepare_source_image(image_at(source)); },
        ThrowsMessage<ImageConversionException>(AllOf(
            StartsWith(fmt::format("Conversion of image {} to VHDX failed with following error: ",
                                   source.string())),
            HasSubstr("images that depend on other files are refused"))));
    EXPECT_FALSE(fs::exists(data / "image.vhdx"));
    EXPECT_TRUE(tools->runs.empty());
}

// Whatever goes wrong, neither the final file nor the `.part` file may remain. The messages are
// compared in full, including the line break that the tool's error output ends with.
TEST_F(HCSFactory, conversionFailures)
{
    const auto source = data / "image.img";
    std::ofstream{source} << "image";
    const auto factory = make_factory();
    struct Case
    {
        const char* what;
        std::optional<std::string> tool;
        std::string message;
    };
    // In the first script the empty loop leaves `last` holding the final argument, which is the
    // `.part` path, so there is half a file to clean up. The second script reports success without
    // output, which only a check for the file can notice. A row without a script points to a
    // program that does not exist, and this is reported with the same words as a timeout.
    const std::vector<Case> cases{
        {"the tool fails and leaves half a disk",
         "for last; do :; done; echo half > \"$last\"; echo 'write error' >&2; exit 1\n",
         fmt::format("Conversion of image {} to VHDX failed with following error: write error\n",
                     source.string())},
        {"the tool writes nothing", "exit 0\n",
         fmt::format("Converted VHDX `{}` does not exist!", (data / "image.vhdx").string())},
        {"the tool cannot be started", std::nullopt,
         fmt::format("Conversion of image {} to VHDX timed out", source.string())},
    };
    for (const auto& [what, tool, message] : cases)
    {
        SCOPED_TRACE(what);
        if (tool)
            replace_tool_with(*tool);
        else
            tools->replacement = text(data / "no-such-tool");

        EXPECT_THAT([&] { factory->prepare_source_image(image_at(source)); },
                    ThrowsMessage<ImageConversionException>(message));
        EXPECT_FALSE(fs::exists(data / "image.vhdx"));
        EXPECT_FALSE(fs::exists(data / "image.vhdx.part"));
    }

    // The replacement from the last row is still in place, yet the message is about the image and
    // not a timeout, so the source is checked before the tool is started.
    EXPECT_THAT([&] { factory->prepare_source_image(image_at(data / "missing.img")); },
                ThrowsMessage<ImageConversionException>(
                    fmt::format("Image {} does not exist", (data / "missing.img").string())));
}

// The size is passed in bytes: 10G is 10 << 30, or 10737418240. The two actions are used in turn,
// so the first call succeeds and the second fails.
TEST_F(HCSFactory, theInstancesImageIsResizedToTheDescriptionsDisk)
{
    const auto factory = make_factory();
    desc.disk_space = MemorySize{"10G"};
    EXPECT_CALL(disks(), resize_virtual_disk(dir / "disk.vhdx", 10ull << 30))
        .WillOnce(Return(OperationResult{}))
        .WillOnce(Return(failure));

    factory->prepare_instance_image(image_at(dir / "disk.vhdx"), desc);
    // The expected text stops after the error code, so what follows it in the message is left
    // open.
    EXPECT_THAT([&] { factory->prepare_instance_image(image_at(dir / "disk.vhdx"), desc); },
                ThrowsMessage<hyperv::ImageResizeException>(StartsWith(fmt::format(
                    "Failed to resize VHDX file `{}`, virtdisk API error code `0x80004005",
                    (dir / "disk.vhdx").string()))));
}

// A state that could not be determined passes, as does state 1; the others throw. States 2 and 4
// share the word "Disabled", and only 3 is reported as "Absent".
TEST_F(HCSFactory, theHostFeatureCheck)
{
    const std::string message = "Hyper-V HCS backend requires `Virtual Machine Platform` feature "
                                "to be enabled. Current state is : ";
    for (const auto passing : std::vector<std::optional<std::int32_t>>{std::nullopt, 1})
        EXPECT_NO_THROW(hyperv::check_virtual_machine_platform_feature(passing));
    for (const auto& [state, word] : std::vector<std::pair<std::int32_t, std::string>>{
             {3, "Absent"}, {2, "Disabled"}, {4, "Disabled"}})
        EXPECT_THAT([state] { hyperv::check_virtual_machine_platform_feature(state); },
                    ThrowsMessage<hyperv::WindowsFeatureNotEnabledException>(message + word));
    // This host has the emulator.
    EXPECT_NO_THROW(make_factory()->hypervisor_health_check());
}

class HCSFactoryClone : public HCSFactory
{
protected:
    // Only the source's directory is created here, and it starts empty: each test decides which
    // disk file it holds.
    HCSFactoryClone()
    {
        fs::create_directories(instance_dir("source"));
        dest_specs.num_cores = 1;
        dest_specs.mem_size = MemorySize{"512M"};
        dest_specs.disk_space = MemorySize{"5G"};
        dest_specs.default_mac_address = "52:54:00:00:00:02";
        dest_specs.zone = zone_name;
        dest_image = image_at(instance_dir("clone") / "disk.vhdx");
    }

    // Has to match the layout that `get_instance_directory` returns, since the factory looks for
    // the source's disk there.
    fs::path instance_dir(const std::string& name) const
    {
        return data / "hcs" / "vault" / "instances" / name;
    }

    VirtualMachine::UPtr clone(HCSVirtualMachineFactory& factory)
    {
        // The source is identified by its name; the specs given for it are empty, so the tests
        // depend on the destination's alone.
        return factory.clone_instance({}, dest_specs, "source", "clone", dest_image, keys, monitor);
    }

    // Replaces the seed file operations; the tests of this class put no seed file into the
    // source's directory.
    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
    VMSpecs dest_specs;
    VMImage dest_image;
};

TEST_F(HCSFactoryClone, aCloneStartsFromAFullCopyOfTheSourcesDisk)
{
    std::ofstream{instance_dir("source") / "disk.vhdx"} << "disk";
    const auto factory = make_factory();
    EXPECT_CALL(disks(), create_virtual_disk)
        .WillOnce(
            [this](const hyperv::virtdisk::CreateVirtualDiskParameters& params)
            {
                // Size 0 goes together with a source path as predecessor: the new disk takes its
                // size from the disk it copies, not from the 5G in `dest_specs`.
                EXPECT_EQ(params.size_in_bytes, 0u);
                EXPECT_EQ(params.path, instance_dir("clone") / "disk.vhdx");
                const auto* source =
                    std::get_if<hyperv::virtdisk::SourcePathParameters>(&params.predecessor);
                // `get_if` gives null if the predecessor is of another kind; the check before the
                // access turns that into a failed expectation and not a crash.
                EXPECT_TRUE(source && source->path == instance_dir("source") / "disk.vhdx");
                return OperationResult{};
            });

    const auto vm = clone(*factory);
    EXPECT_EQ(vm->vm_name(), "clone");
    EXPECT_EQ(services.created.back().name, "clone");
}

// The steps build on each other: the source has a wrongly named disk, then a usable one whose copy
// fails in two ways, and finally no directory at all.
TEST_F(HCSFactoryClone, cloneFailures)
{
    const auto factory = make_factory();
    // The name is compared with its case, so "DISK.VHDX" does not count as the disk.
    std::ofstream{instance_dir("source") / "DISK.VHDX"} << "disk";
    EXPECT_THAT([&] { clone(*factory); },
                ThrowsMessage<std::runtime_error>("Could not locate source VM's vhdx file!"));

    std::ofstream{instance_dir("source") / "disk.vhdx"} << "disk";
    // The disk table's words, or for a full disk the file system that has no room.
    ON_CALL(disks(), create_virtual_disk).WillByDefault(Return(failure));
    EXPECT_THAT([&] { clone(*factory); }, ThrowsMessage<std::runtime_error>(
                                              "Could not copy the disk of \"source\": it failed"));
    // This error code is recognised and gets its own message: the result's text "full" gives way
    // to the path without room. The path depends on the temporary directory, so only its leading
    // slash is compared.
    ON_CALL(disks(), create_virtual_disk)
        .WillByDefault(
            Return(OperationResult{hyperv::hresult_from_win32(hyperv::ERROR_DISK_FULL), u"full"}));
    EXPECT_THAT([&] { clone(*factory); },
                ThrowsMessage<std::runtime_error>(
                    StartsWith("Could not copy the disk of \"source\": no space left on /")));

    fs::remove_all(instance_dir("source"));
    EXPECT_THAT([&] { clone(*factory); },
                ThrowsMessage<std::runtime_error>(HasSubstr("directory")));
    // Holds for all the failures above: the disk is copied before a compute system is created, so
    // a failed clone leaves none.
    EXPECT_TRUE(services.created.empty());
}

TEST_F(HCSFactory, removingAnInstanceWithNothingLeftInTheServicesDeletesItsDirectory)
{
    const auto factory = make_factory();
    const auto directory = data / "hcs" / "vault" / "instances" / "alpha";
    fs::create_directories(directory);
    std::ofstream{directory / "disk.vhdx"} << "disk";
    std::ofstream{directory / "bootquill-config.iso"} << "seed";
    // What the instance's compute systems were granted goes with it.
    std::set<fs::path> revoked;
    EXPECT_CALL(*services.hcs, revoke_vm_access("alpha", _))
        .Times(3)
        .WillRepeatedly(
            [&](const std::string&, const fs::path& path)
            {
                revoked.insert(path);
                return OperationResult{};
            });

    factory->remove_resources_for("alpha");
    // Access is revoked for the directory itself and for both files in it. The set ignores the
    // order of the calls, and together with `Times(3)` it rules out a path that is revoked twice.
    EXPECT_EQ(revoked, (std::set<fs::path>{directory, directory / "disk.vhdx",
                                           directory / "bootquill-config.iso"}));
    // The directory is deleted along with the disk and the seed inside it, although no compute
    // system was found under the name.
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(logger->contains(logging::Level::info, "HyperV-Virtual-Machine-Resources",
                                 "Host compute system 'alpha' is already terminated"));
}

// The setting is read on each call of `make_vm_factory`, so changing the mock's answer is enough
// to switch. Only the exact "hcs" is accepted: "qemu" and the upper-case "HCS" both throw.
TEST_F(HCSFactory, theDriverSettingChoosesTheFactory)
{
    ReplacedSingleton<Settings, MockSettings> settings;
    ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(Return("hcs"));
    const auto factory = platform::make_vm_factory(text(data.path()), zones);
    EXPECT_NE(dynamic_cast<HCSVirtualMachineFactory*>(factory.get()), nullptr);

    ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(Return("qemu"));
    EXPECT_THAT(
        [&] { platform::make_vm_factory(text(data.path()), zones); },
        ThrowsMessage<std::runtime_error>("Invalid virtualization driver set in the environment"));
    ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(Return("HCS"));
    EXPECT_THROW(platform::make_vm_factory(text(data.path()), zones), std::runtime_error);
}
} // namespace
} // namespace kestrovia::test
