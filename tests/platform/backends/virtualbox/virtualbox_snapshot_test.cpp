/*
 * Checks which "snapshot" commands the driver runs, and what it keeps in its own records, when
 * snapshots are taken, restored, renamed, deleted and reloaded. The fixture turns the scripted
 * tool into a small model: take, delete and showvminfo share one set of ids, so the driver's
 * existence checks get answers that follow from its earlier commands. A test prepares the machine,
 * often clears the recorded calls, acts, and compares the remaining commands. Failures are
 * scripted by adding a rule on top of the model's.
 */
#include "mocks/mock_bootquill_file_ops.h"
#include "platform/backends/virtualbox/virtualbox_instance_fixture.h"
#include "support/exception_message.h"

#include <kestrovia/vm_specs.h>

#include <fmt/format.h>

#include <set>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;

class VirtualBoxSnapshotTest : public VirtualBoxInstanceTest
{
protected:
    VirtualBoxSnapshotTest()
    {
        specs.num_cores = 2;
        specs.mem_size = MemorySize{"1536M"};
        specs.disk_space = MemorySize{"5G"};
        specs.default_mac_address = desc.default_mac_address;
        specs.ssh_username = "orlena";
        specs.state = State::stopped;
        // No ISO is written to the instance directory, so the id it would hold comes from the
        // mock, for exactly this path.
        ON_CALL(*seeds, read_instance_id(instance_dir / "bootquill-config.iso"))
            .WillByDefault(testing::Return("vm1"));
        // The snapshots the tests take exist in VirtualBox once taken.
        tool->on(words("snapshot vm1 take"),
                 [this](const QStringList& arguments)
                 {
                     // In "snapshot vm1 take @s1 ..." the id is the word at index 3, as it is for
                     // showvminfo and delete. value() yields a default instead of asserting when
                     // the list is shorter.
                     taken.insert(arguments.value(3));
                     return FakeAnswer{};
                 });
        tool->on(words("snapshot vm1 showvminfo"),
                 [this](const QStringList& arguments)
                 {
                     return taken.contains(arguments.value(3))
                                ? FakeAnswer{}
                                : FakeAnswer::failure("This machine does not have any snapshots");
                 });
        tool->on(words("snapshot vm1 delete"),
                 [this](const QStringList& arguments)
                 {
                     taken.erase(arguments.value(3));
                     return FakeAnswer{};
                 });
    }

    // Leaves out everything but snapshot commands, so tests do not depend on what else the driver
    // asks the tool.
    std::vector<std::string> snapshot_commands() const
    {
        std::vector<std::string> found;
        for (const auto& line : joined(tool->commands()))
            if (line.starts_with("snapshot "))
                found.push_back(line);
        return found;
    }

    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seeds;
    VMSpecs specs;
    // Ids that VirtualBox holds in this model. Tests change it directly to play changes made
    // behind the driver's back.
    std::set<QString> taken;
};

TEST_F(VirtualBoxSnapshotTest, a_snapshot_is_taken_under_its_id_with_its_name_and_comment)
{
    const auto vm = adopt_vm();
    vm->take_snapshot(specs, "first", "");
    // An empty comment still ends the description with the separator.
    EXPECT_TRUE(tool->was_called(
        {"snapshot", "vm1", "take", "@s1", QStringLiteral("--description=first: ")}));
    vm->take_snapshot(specs, "second", "");
    // Drops the calls of the first two takes, so that only the third is compared below.
    tool->clear_calls();

    vm->take_snapshot(specs, "before-upgrade", "clean");

    // The third snapshot gets @s3, and the driver asks whether that id is free before it takes it.
    EXPECT_EQ(
        snapshot_commands(),
        (std::vector<std::string>{"snapshot vm1 showvminfo @s3",
                                  "snapshot vm1 take @s3 --description=before-upgrade: clean"}));
    // The joined line cannot show where an argument ends. Five arguments prove that
    // "--description=before-upgrade: clean" went over as a single one, blanks included.
    EXPECT_EQ(tool->calls().back().size(), 5);
}

TEST_F(VirtualBoxSnapshotTest, an_id_that_virtualbox_holds_already_refuses_the_take)
{
    // Left over from an earlier instance of the same name.
    taken.insert("@s1");
    const auto vm = adopt_vm();
    tool->clear_calls();

    EXPECT_EQ(message_of<std::runtime_error>([&] { vm->take_snapshot(specs, "first", ""); }),
              "A snapshot with ID @s1 already exists for vm1 in VirtualBox");
    // Neither taken, nor the holder of the id deleted when the failed take is undone.
    EXPECT_EQ(snapshot_commands(), std::vector<std::string>{"snapshot vm1 showvminfo @s1"});
    EXPECT_TRUE(taken.contains("@s1"));
    // The refused snapshot must not stay in the driver's own records either.
    EXPECT_EQ(vm->get_num_snapshots(), 0);
}

TEST_F(VirtualBoxSnapshotTest, a_failed_take_reports_the_tool_and_leaves_no_snapshot)
{
    const auto vm = adopt_vm();
    // Later rules win, so this hides the model's take. The check for a free id is still answered
    // by the model and passes, which lets the driver get as far as the failing command.
    tool->on(words("snapshot vm1 take"), FakeAnswer::failure("disk is locked"));

    EXPECT_EQ(message_of<std::runtime_error>([&] { vm->take_snapshot(specs, "first", ""); }),
              "Could not take snapshot: disk is locked");
    EXPECT_EQ(vm->get_num_snapshots(), 0);
    // The first snapshot's record would have this name, with its index padded to four digits.
    EXPECT_FALSE(fs::exists(instance_dir / "0001.snapshot.json"));
}

TEST_F(VirtualBoxSnapshotTest, restore_and_delete_use_the_id_whatever_the_name_became)
{
    const auto vm = adopt_vm();
    vm->take_snapshot(specs, "first", "");
    // Only the name changes; the id @s1 given at the take has to stay the handle for VirtualBox.
    vm->rename_snapshot("first", "renamed");
    tool->clear_calls();

    vm->restore_snapshot("renamed", specs);
    vm->delete_snapshot("renamed");

    // A delete first asks whether the snapshot exists, while a restore goes straight to its
    // command.
    EXPECT_EQ(snapshot_commands(),
              (std::vector<std::string>{"snapshot vm1 restore @s1", "snapshot vm1 showvminfo @s1",
                                        "snapshot vm1 delete @s1"}));
}

TEST_F(VirtualBoxSnapshotTest, a_snapshot_removed_in_virtualbox_by_hand_is_deleted_with_a_warning)
{
    const auto vm = adopt_vm();
    vm->take_snapshot(specs, "first", "");
    vm->rename_snapshot("first", "renamed");
    // Empties the model but not the driver's records, as if the snapshot had been removed with
    // VirtualBox's own tools.
    taken.clear();
    tool->clear_calls();

    vm->delete_snapshot("renamed");

    // Once the check fails, no delete command follows; only the driver's own record is dropped.
    EXPECT_EQ(snapshot_commands(), std::vector<std::string>{"snapshot vm1 showvminfo @s1"});
    EXPECT_TRUE(logger->contains(
        logging::Level::warning, "vm1",
        "Could not find underlying VirtualBox snapshot for \"renamed\". Ignoring..."));
    EXPECT_EQ(vm->get_num_snapshots(), 0);
}

TEST_F(VirtualBoxSnapshotTest, failed_restore_and_delete_keep_the_snapshot)
{
    const auto vm = adopt_vm();
    vm->take_snapshot(specs, "first", "");
    // Added after the take. @s1 is still in the model, so the delete passes its existence check
    // and fails in the command itself.
    tool->on(words("snapshot vm1 restore"), FakeAnswer::failure("VM is running"));
    tool->on(words("snapshot vm1 delete"), FakeAnswer::failure("in use"));

    EXPECT_EQ(message_of<std::runtime_error>([&] { vm->restore_snapshot("first", specs); }),
              "Could not restore snapshot: VM is running");
    EXPECT_EQ(message_of<std::runtime_error>([&] { vm->delete_snapshot("first"); }),
              "Could not delete snapshot: in use");
    EXPECT_EQ(vm->get_num_snapshots(), 1);
    // Both the count and the file must survive, so that the user can try again.
    EXPECT_TRUE(fs::exists(instance_dir / "0001.snapshot.json"));
}

TEST_F(VirtualBoxSnapshotTest, snapshots_read_back_from_their_files_keep_their_ids)
{
    {
        // The scope ends this machine before the next one is made on the same directory, leaving
        // only the files to carry the snapshots over.
        const auto vm = adopt_vm();
        vm->take_snapshot(specs, "first", "");
        vm->take_snapshot(specs, "second", "");
    }
    const auto vm = adopt_vm();
    // The new machine learns of the earlier snapshots from this call.
    vm->load_snapshots();
    tool->clear_calls();

    vm->restore_snapshot("second", specs);

    EXPECT_EQ(vm->get_num_snapshots(), 2);
    // "second" still leads to @s2, the id it was taken under.
    EXPECT_EQ(snapshot_commands(), std::vector<std::string>{"snapshot vm1 restore @s2"});
}
} // namespace
} // namespace kestrovia::test
