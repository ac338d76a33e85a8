/*
 * Checks how the Hyper-V migration works out which virtual disks belong to an instance, and the
 * exact error text when the sources disagree. Those sources are the host's layout document, the
 * snapshots held by the instance, the parent links between disk files and the snapshot-head file.
 * The fixture builds an instance on which discovery succeeds; a test then changes one source and
 * runs discovery again. Since only the first failing check is reported, the expected messages also
 * pin down the order of the checks.
 */
#include "legacy_instance.h"
#include "mocks/mock_file_ops.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/backends/hyperv_migration/hyperv_disk_layout.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace testing;
using hyperv::discover_legacy_disk_layout;

struct DiskLayoutTest : Test
{
    // Turns the outcome into text, so a discovery that wrongly succeeds shows up as "no error" in
    // the comparison with the expected message.
    std::string discovery_error()
    {
        try
        {
            discover_legacy_disk_layout(setup->instance.name, *setup->instance.vm);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "no error";
    }

    LinuxDiskTable disk_table;
    // Must stay above setup: members are built in this order, and setup's initializer uses both
    // hyperv and dir. Destruction runs in reverse, so the instance goes before the host and
    // directory it was built on.
    ReplacedSingleton<hyperv::HyperVMigrationHost, FakeHyperVHost> hyperv;
    TempDir dir;
    // Held by pointer so that a test can swap in a fresh instance while keeping the same host and
    // directory.
    std::unique_ptr<CheckpointedInstance> setup =
        std::make_unique<CheckpointedInstance>(dir / "keeper", *hyperv);
};

TEST(PowerShellText, namesStayOneSingleQuotedLiteral)
{
    // PowerShell also accepts the curly quote U+2019 as a single quote, so it has to be doubled or
    // it would end the literal and let $(...) run as code.
    EXPECT_EQ(hyperv::hyperv_state_command("a\u2019$(Remove-Item x)"),
              "Get-VM -Name 'a\u2019\u2019$(Remove-Item x)' -ErrorAction Stop | Select-Object "
              "-ExpandProperty State");
    EXPECT_EQ(hyperv::disk_layout_script_template.size(), 719u);
    const auto script = hyperv::disk_layout_script("it's");
    EXPECT_THAT(script, StartsWith("$vmName='it''s'; $primary=@(Get-VMHardDiskDrive -VMName "
                                   "$vmName -ErrorAction Stop"));
    EXPECT_THAT(script, EndsWith("| ConvertTo-Json -Compress -Depth 4"));
    // The two-character placeholder gives way to the quoted name 'it''s', seven characters with
    // its quotes and the doubled one: 719 - 2 + 7 = 724.
    EXPECT_EQ(script.size(), 719u - 2 + 7);
    EXPECT_EQ(hyperv::hyperv_state_command("primary"),
              "Get-VM -Name 'primary' -ErrorAction Stop | Select-Object -ExpandProperty State");
}

TEST_F(DiskLayoutTest, findsEveryDiskOfTheMachineAndItsCheckpoints)
{
    const auto layout = discover_legacy_disk_layout("keeper", *setup->instance.vm);

    EXPECT_EQ(layout.active_disk, setup->live());
    ASSERT_EQ(layout.snapshots.size(), 2u);
    EXPECT_EQ(layout.snapshots[0].index, 1) << "sorted by index, not as the instance lists them";
    EXPECT_EQ(layout.snapshots[0].disk, setup->first());
    EXPECT_EQ(layout.snapshots[0].extra_interfaces,
              (std::vector<NetworkInterface>{{"Lab uplink", "52:54:00:00:00:01", true}}));
    EXPECT_EQ(layout.snapshots[1].index, 2);
    EXPECT_EQ(layout.snapshots[1].disk, setup->second());
    // The base disk, which every chain shares, is listed once.
    EXPECT_EQ(layout.disks, (std::vector<fs::path>{setup->live(), setup->second(), setup->first(),
                                                   setup->base()}));
}

TEST_F(DiskLayoutTest, pathsThatDifferOnlyInDotElementsAreOneDisk)
{
    // Both spellings lead to files the chains already contain. Comparing paths as plain text would
    // count them again and give more than four disks.
    hyperv->layouts["keeper"] =
        layout_document(dir / "keeper/./live.avhdx",
                        {{"@s1", dir / "keeper/../keeper/1.avhdx"}, {"@s2", setup->second()}});
    const auto layout = discover_legacy_disk_layout("keeper", *setup->instance.vm);
    EXPECT_EQ(layout.disks.size(), 4u);
    EXPECT_TRUE(hyperv::same_disk(layout.snapshots[0].disk, setup->first()));
}

TEST_F(DiskLayoutTest, anInstanceWithoutSnapshotsNeedsNoHead)
{
    LegacyInstance plain{dir / "plain", "plain"};
    make_disk(plain.directory / "base.vhdx");
    make_disk(plain.directory / "live.avhdx", plain.directory / "base.vhdx");
    hyperv->layouts["plain"] = layout_document(plain.directory / "live.avhdx", {});

    // The first pass runs with no head file at all, the second with a head of 0 surrounded by
    // whitespace. Both mean that no snapshot is current.
    for (const auto& head : {std::optional<std::string>{}, std::optional<std::string>{" 0\n"}})
    {
        if (head)
            write_file(plain.directory / "snapshot-head", *head);
        const auto layout = discover_legacy_disk_layout("plain", *plain.vm);
        EXPECT_TRUE(layout.snapshots.empty());
        EXPECT_EQ(layout.disks, (std::vector<fs::path>{plain.directory / "live.avhdx",
                                                       plain.directory / "base.vhdx"}));
    }

    write_file(plain.directory / "snapshot-head", "3");
    // EXPECT_THROW checks only the type, so the inner handler compares the message and rethrows
    // for the outer check.
    EXPECT_THROW(
        {
            try
            {
                discover_legacy_disk_layout("plain", *plain.vm);
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Snapshot head 3 has no corresponding snapshot");
                throw;
            }
        },
        std::runtime_error);

    // The head file still says 3 here, so getting the count message shows that the counts are
    // compared before the head is looked at.
    hyperv->layouts["plain"] =
        layout_document(plain.directory / "live.avhdx", {{"@s1", plain.directory / "base.vhdx"}});
    try
    {
        discover_legacy_disk_layout("plain", *plain.vm);
        ADD_FAILURE() << "a checkpoint without a snapshot passed";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(),
                     "Hyper-V checkpoint count (1) does not match Kestrovia snapshot count (0)");
    }
}

// Each case spoils one thing of the usual instance; the first failing check names it.
TEST_F(DiskLayoutTest, refusesWhatDoesNotAgreeWithTheSnapshots)
{
    struct Case
    {
        std::string description;
        std::function<void()> spoil;
        std::string message;
    };
    // An empty active path stands for the instance's live disk, so most cases list only the
    // checkpoints.
    const auto checkpoints =
        [&](std::vector<std::pair<std::string, fs::path>> list, fs::path active = {})
    { hyperv->layouts["keeper"] = layout_document(active.empty() ? setup->live() : active, list); };
    // The lambdas capture by reference and read setup when they are called, so they act on the
    // instance built for their own case and not on the one present when this table is filled.
    const std::vector<Case> cases{
        {"Hyper-V fails", [&] { hyperv->layouts.erase("keeper"); },
         "Could not inspect Hyper-V disk layout for 'keeper': Hyper-V was unable to find a "
         "virtual machine"},
        {"duplicate names before an empty active disk",
         [&] {
             checkpoints({{"@s1", setup->first()}, {"@s1", setup->second()}}, "-");
         },
         "Hyper-V contains duplicate checkpoint names"},
        {"empty active disk",
         [&] { hyperv->layouts["keeper"] = R"({"ActiveDisk":"","Snapshots":[]})"; },
         "Hyper-V returned an empty active disk path"},
        {"checkpoint of another name",
         [&] {
             // There are still two checkpoints, so the count check passes and the lookup by name
             // is what fails: "2" does not stand in for "@s2".
             checkpoints({{"@s1", setup->first()}, {"2", setup->second()}});
         },
         "Could not find Hyper-V checkpoint '@s2'"},
        {"two checkpoints on one disk",
         [&] {
             // The "./" makes the two paths differ as text, yet they must be recognised as one
             // disk.
             checkpoints(
                 {{"@s1", setup->first()}, {"@s2", setup->instance.directory / "./1.avhdx"}});
         },
         // The instance lists snapshot 2 first, so snapshot 1 finds its disk taken.
         "Multiple Hyper-V checkpoints reference disk '{dir}/1.avhdx'"},
        {"a parent that is not the disk's parent",
         [&]
         {
             // Reverses the snapshots' parentage while leaving the disks alone: snapshot 1 now
             // claims snapshot 2 as its parent, but 1.avhdx is not attached to 2.avhdx. The newer
             // ON_CALL takes precedence over any earlier default.
             auto& snapshots = setup->instance.by_index;
             ON_CALL(std::as_const(*snapshots.at(2)), get_parent())
                 .WillByDefault(Return(std::shared_ptr<const kestrovia::Snapshot>{}));
             ON_CALL(std::as_const(*snapshots.at(1)), get_parent())
                 .WillByDefault(
                     Return(std::shared_ptr<const kestrovia::Snapshot>{snapshots.at(2)}));
         },
         "Snapshot 'first' is not directly attached to its Kestrovia parent"},
        {"another base",
         [&]
         {
             // This base has the same file name as the usual one, so only its directory tells them
             // apart. The new 2.avhdx is not attached to 1.avhdx either, but the base is what gets
             // reported.
             make_disk(dir / "elsewhere/base.vhdx");
             make_disk(dir / "elsewhere/2.avhdx", dir / "elsewhere/base.vhdx");
             checkpoints({{"@s1", setup->first()}, {"@s2", dir / "elsewhere/2.avhdx"}});
         },
         "Snapshot 'second' does not share the active disk's base image"},
        {"head without snapshot",
         [&] { write_file(setup->instance.directory / "snapshot-head", "3"); },
         "Snapshot head 3 has no corresponding snapshot"},
        {"head that is not the live disk's parent",
         [&] { write_file(setup->instance.directory / "snapshot-head", "1"); },
         "Active disk is not directly attached to snapshot head 1"},
        {"no head", [&] { fs::remove(setup->instance.directory / "snapshot-head"); },
         "Kestrovia snapshot head metadata is missing"},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.description);
        // A fresh instance in its own directory keeps one case's damage out of the next. Building
        // it must also restore the "keeper" layout, which the first case erases.
        setup = std::make_unique<CheckpointedInstance>(dir / each.description, *hyperv);
        each.spoil();
        auto expected = each.message;
        // The directory is known only once the case's instance exists, so the message carries a
        // five-character placeholder until now.
        if (const auto at = expected.find("{dir}"); at != std::string::npos)
            expected.replace(at, 5, setup->instance.directory.string());
        EXPECT_EQ(discovery_error(), expected);
    }
}

TEST_F(DiskLayoutTest, aDiskThatIsGoneFailsEvenWhenAnEarlierChainListedIt)
{
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    int base_checks = 0;
    // Paths other than the base get the real answer. The counter rises only for base.vhdx, because
    // && stops at a different file name: check 1 finds it, check 2 does not. Skipping already
    // listed disks before testing for existence would miss the loss.
    EXPECT_CALL(*file_ops, exists(A<const fs::path&>()))
        .WillRepeatedly(
            [&](const fs::path& path)
            {
                // The active chain sees the base; the first snapshot chain finds it gone.
                if (path.filename() == "base.vhdx" && ++base_checks > 1)
                    return false;
                return fs::exists(path);
            });
    EXPECT_EQ(discovery_error(),
              fmt::format("Virtual disk '{}' does not exist", setup->base().string()));
}

TEST_F(DiskLayoutTest, aChainThatCannotBeReadNamesTheDisk)
{
    // The missing file lies further down the live disk's chain, yet the message names the disk
    // where the walk began. Only the start is compared, which leaves the error code after 0x open.
    fs::remove(setup->first());
    EXPECT_THAT(discovery_error(),
                StartsWith(fmt::format("Could not inspect virtual disk chain for '{}': 0x",
                                       setup->live().string())));
}
} // namespace
} // namespace kestrovia::test
