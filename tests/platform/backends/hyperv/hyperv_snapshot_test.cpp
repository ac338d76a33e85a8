// Snapshots of a Hyper-V instance as checkpoints of its machine, taken, deleted and restored
// through the instance, with the checkpoint questions and commands the scripted host sees.
#include "hyperv_instance_fixture.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"

#include <kestrovia/snapshot.h>
#include <kestrovia/vm_specs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using logging::Level;
using testing::Return;

// Replies are scripted, and sent lines compared, as whole text, so the quoting counts too: the
// machine name stands in single quotes, the checkpoint name in double quotes. PowerShell would
// read a bare @s1 as splatting.
const QString look_up_1 = "Get-VMCheckpoint -VMName 'alpha' -Name \"@s1\"";
const QString capture_1 = "Checkpoint-VM -Name 'alpha' -SnapshotName \"@s1\"";
const QString remove_1 = "Remove-VMCheckpoint -VMName 'alpha' -Name \"@s1\" -Confirm:$false";
const QString restore_1 = "Restore-VMCheckpoint -VMName 'alpha' -Name \"@s1\" -Confirm:$false";
// A lookup that fails with ObjectNotFound in its error means there is no such checkpoint, and the
// operation goes on. Other lookup failures stop it, as
// aCheckpointThatCannotBeLookedUpStopsCaptureAndErase shows.
const ShellReply not_found =
    fails("Get-VMCheckpoint : Hyper-V was unable to find a checkpoint\n"
          "    + CategoryInfo          : ObjectNotFound: (alpha:String) [Get-VMCheckpoint]");

class HyperVSnapshots : public HyperVInstanceTest
{
protected:
    HyperVSnapshots()
    {
        // The second argument says the machine exists already, so the constructor adopts it
        // instead of creating one.
        machine.set("Off", true);
        ON_CALL(*seed, read_instance_id).WillByDefault(Return("alpha-id"));
        // The tests take and restore with these same specs, which match the instance's own
        // description, so a restore is expected to send no resource commands besides
        // Restore-VMCheckpoint.
        specs.num_cores = desc.num_cores;
        specs.mem_size = desc.mem_size;
        specs.disk_space = desc.disk_space;
        specs.default_mac_address = desc.default_mac_address;
        specs.ssh_username = desc.ssh_username;
        vm = make_instance();
        // Drops the questions asked by the constructor, so that a test's host.lines() begins with
        // its first snapshot operation.
        host.forget_calls();
    }

    std::unique_ptr<HyperVVirtualMachine> vm;
    VMSpecs specs;
};

TEST_F(HyperVSnapshots, takesDeletesAndRestoresCheckpointsNamedByTheSnapshotId)
{
    host.answer(look_up_1, not_found);
    vm->take_snapshot(specs, "first", "");
    EXPECT_EQ(host.lines(), (QStringList{look_up_1, capture_1}));
    EXPECT_TRUE(fs::exists(dir / "0001.snapshot.json"));

    // A restore is expected to go straight to the checkpoint, without a lookup before it.
    host.forget_calls();
    vm->restore_snapshot("first", specs);
    EXPECT_EQ(host.lines(), QStringList{restore_1});

    // The scripted lookup does not follow from the Checkpoint-VM sent earlier. It has to be
    // switched to a hit by hand, or the deletion would take the checkpoint for missing and send no
    // removal.
    host.answer(look_up_1, succeeds("alpha @s1"));
    host.forget_calls();
    vm->delete_snapshot("first");
    EXPECT_EQ(host.lines(), (QStringList{look_up_1, remove_1}));
    EXPECT_FALSE(fs::exists(dir / "0001.snapshot.json"));
    for (const auto& call : host.calls())
        EXPECT_TRUE(call.in_session) << call.line.toStdString();
}

TEST_F(HyperVSnapshots, aCheckpointOfTheSameNameIsRefusedAndLeftAlone)
{
    host.answer(look_up_1, succeeds("alpha @s1"));

    EXPECT_EQ(message_of([this] { vm->take_snapshot(specs, "first", ""); }),
              "A snapshot with ID \"@s1\" already exists for alpha in Hyper-V");
    // Neither a checkpoint made nor the one that was there removed.
    EXPECT_EQ(host.lines(), QStringList{look_up_1});
    EXPECT_EQ(vm->get_num_snapshots(), 0);
    EXPECT_FALSE(fs::exists(dir / "0001.snapshot.json"));
}

TEST_F(HyperVSnapshots, aCheckpointThatCannotBeLookedUpStopsCaptureAndErase)
{
    ScopedCapturingLogger logger;
    // The error lacks ObjectNotFound, so it leaves open whether the checkpoint exists. The
    // exception stays general, and the shell's own text goes to the log.
    host.answer(look_up_1,
                fails("Get-VMCheckpoint : The virtual machine alpha could not be found"));
    EXPECT_EQ(message_of([this] { vm->take_snapshot(specs, "first", ""); }),
              "Failure while looking for snapshot name");
    EXPECT_TRUE(logger->contains(
        Level::warning, "alpha",
        "Get-VMCheckpoint failed with unexpected output: Get-VMCheckpoint : The virtual machine "
        "alpha could not be found"));
    EXPECT_FALSE(host.lines().contains(capture_1));

    // Deletion needs a snapshot that exists, so one is taken with a working lookup first. It still
    // gets @s1 and file 0001: the refused attempt used up no number.
    host.answer(look_up_1, not_found);
    vm->take_snapshot(specs, "first", "");
    host.answer(look_up_1, fails("RPC server unavailable"));
    EXPECT_EQ(message_of([this] { vm->delete_snapshot("first"); }),
              "Failure while looking for snapshot name");
    // Both the snapshot in memory and its file stay, so the deletion can be tried again.
    EXPECT_NE(vm->get_snapshot("first"), nullptr);
    EXPECT_TRUE(fs::exists(dir / "0001.snapshot.json"));
}

TEST_F(HyperVSnapshots, aFailedCheckpointIsCleanedUpAfter)
{
    // Hyper-V fails half-way and leaves the checkpoint behind.
    host.answer(look_up_1, not_found);
    // This handler serves only lines without a scripted answer. When capture_1 arrives it changes
    // the lookup's answer, so the second lookup finds the checkpoint left behind and the removal
    // follows: look up, capture, look up, remove.
    host.otherwise(
        [this](const QString& line)
        {
            if (line == capture_1)
            {
                host.answer(look_up_1, succeeds("alpha @s1"));
                return fails("out of space");
            }
            return succeeds();
        });

    EXPECT_EQ(message_of([this] { vm->take_snapshot(specs, "first", ""); }),
              "Could not create snapshot");
    EXPECT_EQ(host.lines(), (QStringList{look_up_1, capture_1, look_up_1, remove_1}));
    EXPECT_EQ(vm->get_num_snapshots(), 0);
    EXPECT_EQ(vm->get_snapshot_count(), 0);
}

TEST_F(HyperVSnapshots, aCheckpointRemovedByHandIsNoReasonToKeepTheSnapshot)
{
    host.answer(look_up_1, not_found);
    vm->take_snapshot(specs, "first", "");
    // Installed after the snapshot is taken, so the warning found below comes from the deletion.
    ScopedCapturingLogger logger;

    vm->delete_snapshot("first");
    EXPECT_FALSE(host.lines().contains(remove_1));
    EXPECT_TRUE(logger->contains(Level::warning, "alpha",
                                 "Could not find underlying Hyper-V snapshot for \"first\". "
                                 "Ignoring..."));
    EXPECT_EQ(vm->get_num_snapshots(), 0);
}

TEST_F(HyperVSnapshots, failuresOfHyperVFailTheOperation)
{
    host.answer(look_up_1, not_found);
    vm->take_snapshot(specs, "first", "");

    host.answer(restore_1, fails("checkpoint missing"));
    EXPECT_EQ(message_of([this] { vm->restore_snapshot("first", specs); }),
              "Could not apply snapshot");

    // The lookup must succeed first, otherwise the deletion never reaches the failing removal.
    host.answer(look_up_1, succeeds("alpha @s1"));
    host.answer(remove_1, fails("in use"));
    EXPECT_EQ(message_of([this] { vm->delete_snapshot("first"); }), "Could not delete snapshot");
    EXPECT_NE(vm->get_snapshot("first"), nullptr);
    EXPECT_TRUE(fs::exists(dir / "0001.snapshot.json"));
}

TEST_F(HyperVSnapshots, snapshotsReadBackFromTheirFilesUseTheSameCheckpoints)
{
    host.answer(look_up_1, not_found);
    vm->take_snapshot(specs, "first", "");
    // The first object goes before the second is built on the same directory. The second knows the
    // snapshot only from its file, so a restore that names @s1 shows that the id survives the
    // round trip.
    vm.reset();

    auto again = make_instance();
    again->load_snapshots();
    ASSERT_NE(again->get_snapshot("first"), nullptr);
    host.forget_calls();
    again->restore_snapshot("first", specs);
    EXPECT_EQ(host.lines(), QStringList{restore_1});
}
} // namespace
} // namespace kestrovia::test
