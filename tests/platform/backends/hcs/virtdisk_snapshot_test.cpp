// Snapshots of an HCS instance as differencing disks, taken, restored and deleted through the
// instance on disks of the fake disk table: what a guest would read, and how the files link.
#include "hcs_instance_fixture.h"
#include "mocks/fake_virtdisk_api.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_file_ops.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_snapshot_error.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_exceptions.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/vm_specs.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace testing;
using Blocks = FakeVirtDiskAPI::Blocks;
using hyperv::virtdisk::VirtdiskSnapshotError;

class VirtDiskSnapshots : public HcsInstanceTest
{
protected:
    VirtDiskSnapshots() : HcsInstanceTest{Disks::real}
    {
        FakeVirtDiskAPI::write_disk(live(), {std::nullopt, {{"os", "base"}}});
        ON_CALL(*seed, read_instance_id).WillByDefault(Return("alpha-id"));
        specs.num_cores = desc.num_cores;
        specs.mem_size = desc.mem_size;
        specs.disk_space = desc.disk_space;
        specs.default_mac_address = desc.default_mac_address;
        specs.ssh_username = desc.ssh_username;
    }

    fs::path live() const { return dir / "disk.vhdx"; }
    fs::path disk_of(int index) const { return dir / fmt::format("{}.avhdx", index); }

    // What the guest writes goes into the live disk.
    void guest_writes(const std::string& block, const std::string& text)
    {
        auto disk = FakeVirtDiskAPI::read_disk(live());
        disk.blocks[block] = text;
        FakeVirtDiskAPI::write_disk(live(), disk);
    }

    static Blocks guest_reads(const fs::path& disk)
    {
        return FakeVirtDiskAPI::effective_blocks(disk);
    }
    static std::optional<fs::path> parent_of(const fs::path& disk)
    {
        return FakeVirtDiskAPI::read_disk(disk).parent;
    }

    // Every file of the instance directory with its content.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> result;
        for (const auto& entry : fs::directory_iterator{dir.path()})
        {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in{entry.path()};
            std::stringstream text;
            text << in.rdbuf();
            result[entry.path().filename().string()] = text.str();
        }
        return result;
    }

    ReplacedSingleton<hyperv::virtdisk::VirtDiskAPI, FakeVirtDiskAPI, AsIs> table;
    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
    VMSpecs specs;
};

TEST_F(VirtDiskSnapshots, takingRestoringAndDeletingFollowTheSnapshotTree)
{
    const auto vm = make_instance();

    vm->take_snapshot(specs, "first", "");
    EXPECT_EQ(parent_of(disk_of(1)), std::nullopt);
    EXPECT_EQ(parent_of(live()), disk_of(1));
    guest_writes("data", "one");

    vm->take_snapshot(specs, "second", "");
    EXPECT_EQ(parent_of(disk_of(2)), disk_of(1));
    EXPECT_EQ(parent_of(live()), disk_of(2));
    guest_writes("data", "two");

    vm->restore_snapshot("first", specs);
    EXPECT_EQ(guest_reads(live()), (Blocks{{"os", "base"}}));
    EXPECT_EQ(parent_of(live()), disk_of(1));
    EXPECT_EQ(parent_of(disk_of(2)), disk_of(1));

    // Both children of the deleted disk are rebuilt without it and keep what they read.
    vm->delete_snapshot("first");
    EXPECT_FALSE(fs::exists(disk_of(1)));
    EXPECT_EQ(parent_of(live()), std::nullopt);
    EXPECT_EQ(parent_of(disk_of(2)), std::nullopt);
    EXPECT_EQ(guest_reads(live()), (Blocks{{"os", "base"}}));
    EXPECT_EQ(guest_reads(disk_of(2)), (Blocks{{"os", "base"}, {"data", "one"}}));

    vm->restore_snapshot("second", specs);
    EXPECT_EQ(guest_reads(live()), (Blocks{{"os", "base"}, {"data", "one"}}));
    EXPECT_FALSE(fs::exists(dir / "disk.new.avhdx"));
    EXPECT_FALSE(fs::exists(dir / "disk.old.avhdx"));
}

// The guest's host key lives on its disk, so the key pinned for it goes with the snapshots: a
// restored guest is reached again, and one restored to a disk never reached is pinned anew.
TEST_F(VirtDiskSnapshots, thePinnedHostKeyComesBackWithTheSnapshot)
{
    const auto vm = make_instance();
    const auto pin = dir / "ssh_host_key.pub";
    const auto pinned = [&]
    {
        std::ifstream in{pin};
        std::stringstream text;
        text << in.rdbuf();
        return in ? std::optional{text.str()} : std::nullopt;
    };

    const auto renewal = dir / "ssh_host_key.renew";

    vm->take_snapshot(specs, "unreached", "");
    std::ofstream{pin} << "ssh-ed25519 FIRST\n";
    std::ofstream{renewal} << ""; // an interface was added: new keys at the next boot
    vm->take_snapshot(specs, "reached", "");
    std::ofstream{pin} << "ssh-ed25519 SECOND\n";
    fs::remove(renewal);

    vm->restore_snapshot("reached", specs);
    EXPECT_EQ(pinned(), "ssh-ed25519 FIRST\n");
    EXPECT_TRUE(fs::exists(renewal));
    vm->restore_snapshot("unreached", specs);
    EXPECT_EQ(pinned(), std::nullopt);
    EXPECT_FALSE(fs::exists(renewal));

    vm->delete_snapshot("reached");
    EXPECT_FALSE(fs::exists(dir / "2.ssh_host_key.pub"));
    vm->restore_snapshot("unreached", specs);
    EXPECT_EQ(pinned(), std::nullopt);
}

// A link planted where the pinned key lives is never written through by a restore: what it
// points to stays as it was.
TEST_F(VirtDiskSnapshots, aRestoreNeverWritesThePinnedKeyThroughALink)
{
    const auto vm = make_instance();
    const auto pin = dir / "ssh_host_key.pub";
    std::ofstream{pin} << "ssh-ed25519 FIRST\n";
    vm->take_snapshot(specs, "reached", "");

    const auto outside = dir / "outside";
    std::ofstream{outside} << "not the daemon's\n";
    fs::remove(pin);
    fs::create_symlink(outside, pin);
    try
    {
        vm->restore_snapshot("reached", specs);
    }
    catch (const std::exception&)
    {
        // Refusing the link is as sound as replacing it; following it is not.
    }

    std::ifstream in{outside};
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "not the daemon's\n");
}

TEST_F(VirtDiskSnapshots, deletingTheHeadRebuildsTheLiveDiskInPlace)
{
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    vm->take_snapshot(specs, "second", "");
    guest_writes("data", "after");

    vm->delete_snapshot("second");
    EXPECT_FALSE(fs::exists(disk_of(2)));
    EXPECT_EQ(parent_of(live()), disk_of(1));
    EXPECT_EQ(guest_reads(live()), (Blocks{{"os", "base"}, {"data", "after"}}));
}

TEST_F(VirtDiskSnapshots, deletingASnapshotThatNothingDependsOnRemovesOnlyItsDisk)
{
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    vm->take_snapshot(specs, "second", "");
    vm->restore_snapshot("first", specs);
    const auto before = files();

    vm->delete_snapshot("second");
    auto expected = before;
    expected.erase("2.avhdx");
    expected.erase("0002.snapshot.json");
    auto after = files();
    after.erase("snapshot-head");
    expected.erase("snapshot-head");
    EXPECT_EQ(after, expected);
}

TEST_F(VirtDiskSnapshots, aChainThatDisagreesWithTheTreeMakesTheDeletionChangeNothing)
{
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    vm->take_snapshot(specs, "second", "");
    // The live disk skips the head's disk.
    auto tampered = FakeVirtDiskAPI::read_disk(live());
    tampered.parent = disk_of(1);
    FakeVirtDiskAPI::write_disk(live(), tampered);
    const auto before = files();

    EXPECT_THAT([&vm] { vm->delete_snapshot("first"); },
                ThrowsMessage<VirtdiskSnapshotError>(HasSubstr(fmt::format(
                    "Virtual disk parent mismatch for `{}`: Kestrovia expects `{}`, but VHDX "
                    "reports `<none>`",
                    live().string(), fs::weakly_canonical(disk_of(2)).string()))));
    EXPECT_EQ(files(), before);
    EXPECT_EQ(vm->get_snapshot("second")->get_parents_name(), "first");
}

TEST_F(VirtDiskSnapshots, aCaptureRefusedForAnExistingDiskMovesNothing)
{
    const auto vm = make_instance();
    FakeVirtDiskAPI::write_disk(disk_of(1), {std::nullopt, {{"stray", "x"}}});
    const auto before = files();

    EXPECT_THAT([&] { vm->take_snapshot(specs, "first", ""); },
                ThrowsMessage<VirtdiskSnapshotError>(HasSubstr(
                    fmt::format("Snapshot disk `{}` already exists", disk_of(1).string()))));
    // The disk of that name was not the snapshot's: it stays, as does the live disk.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(vm->get_num_snapshots(), 0);
}

TEST_F(VirtDiskSnapshots, aCaptureWhoseChildCannotBeMadePutsTheLiveDiskBack)
{
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    const auto vm = make_instance();
    const auto before = files();
    // The new live disk's name is taken by the time it is to be made.
    const auto next = dir / "disk.next.avhdx";
    EXPECT_CALL(*file_ops, exists(A<const fs::path&>())).Times(AnyNumber());
    EXPECT_CALL(*file_ops, exists(next)).WillRepeatedly(Return(true));

    EXPECT_THAT([&] { vm->take_snapshot(specs, "first", ""); },
                ThrowsMessage<VirtdiskSnapshotError>(
                    HasSubstr(fmt::format("Child disk `{}` already exists", next.string()))));
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(fs::exists(disk_of(1)));
}

// A take whose disk step is done but whose description or counter cannot be written (a full
// disk, say) is undone by giving the live disk its name back: merging the fresh child into a copy
// of the whole snapshot disk would need more room than the take itself, and when that merge
// failed, the snapshot's disk stayed under the live disk, unknown to the instance, and barred the
// next take from its name.
TEST_F(VirtDiskSnapshots, aTakeWhoseRecordCannotBeWrittenPutsTheLiveDiskBackUnmerged)
{
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    guest_writes("data", "kept");
    const auto before = files();
    // A merge of the live disk would fail for want of room.
    table->merge_failures[live()] = hyperv::ERROR_DISK_FULL;

    for (const auto* record : {"0002.snapshot.json", "snapshot-count"})
    {
        SCOPED_TRACE(record);
        EXPECT_CALL(*file_ops, write_transactionally(An<const fs::path&>(), _)).Times(AnyNumber());
        EXPECT_CALL(*file_ops, write_transactionally(Matcher<const fs::path&>(dir / record), _))
            .WillOnce(Throw(std::runtime_error{"no space left on /"}))
            .RetiresOnSaturation();

        EXPECT_THROW(vm->take_snapshot(specs, "second", ""), std::runtime_error);
        EXPECT_EQ(files(), before);
        EXPECT_EQ(parent_of(live()), disk_of(1));
        EXPECT_EQ(guest_reads(live()), (Blocks{{"os", "base"}, {"data", "kept"}}));
        EXPECT_EQ(vm->get_num_snapshots(), 1);
        EXPECT_THAT(table->changes, Not(Contains(HasSubstr("merge"))));
    }

    // Nothing left stands in the way of the next take.
    table->merge_failures.clear();
    vm->take_snapshot(specs, "second", "");
    EXPECT_EQ(vm->get_snapshot("second")->get_index(), 2);
    EXPECT_EQ(parent_of(live()), disk_of(2));
    EXPECT_EQ(guest_reads(disk_of(2)), (Blocks{{"os", "base"}, {"data", "kept"}}));
}

TEST_F(VirtDiskSnapshots, aRestoreClearsWhatAnInterruptedRestoreLeft)
{
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    guest_writes("data", "lost");
    std::ofstream{dir / "disk.new.avhdx"} << "half";
    std::ofstream{dir / "disk.old.avhdx"} << "old";

    vm->restore_snapshot("first", specs);
    EXPECT_EQ(guest_reads(live()), (Blocks{{"os", "base"}}));
    EXPECT_FALSE(fs::exists(dir / "disk.new.avhdx"));
    EXPECT_FALSE(fs::exists(dir / "disk.old.avhdx"));
}

TEST_F(VirtDiskSnapshots, aRestoreWhoseOldLiveDiskStaysStillSucceeds)
{
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    const auto backup = dir / "disk.old.avhdx";
    EXPECT_CALL(*file_ops, remove(_, An<std::error_code&>())).Times(AnyNumber());
    EXPECT_CALL(*file_ops, remove(backup, An<std::error_code&>()))
        .WillOnce(
            [](const fs::path&, std::error_code& error)
            {
                error = std::make_error_code(std::errc::permission_denied);
                return false;
            })
        .RetiresOnSaturation();

    vm->restore_snapshot("first", specs);
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(logger->contains(logging::Level::warning, "alpha",
                                 fmt::format("Applied snapshot but could not remove old live disk "
                                             "`{}`: Permission denied",
                                             backup.string())));
    // The next restore removes it.
    vm->restore_snapshot("first", specs);
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(VirtDiskSnapshots, aRestoreBringsBackTheResourcesOfTheSnapshot)
{
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    vm->update_cpus(4);
    vm->resize_memory(MemorySize{"2G"});

    vm->restore_snapshot("first", specs);
    vm->start();

    const auto& params = services.created.back();
    EXPECT_EQ(params.processor_count, 2u);
    EXPECT_EQ(params.memory_size_mb, 1024u);
    EXPECT_EQ(params.scsi_devices.front().path, live());
    vm->change_state(VirtualMachine::State::off);
}

TEST_F(VirtDiskSnapshots, disksDoNotChangeUnderARunningComputeSystem)
{
    const auto vm = make_instance();
    vm->take_snapshot(specs, "first", "");
    vm->start();
    const auto before = files();

    EXPECT_THAT([&] { vm->take_snapshot(specs, "second", ""); },
                ThrowsMessage<VirtdiskSnapshotError>(
                    HasSubstr("Cannot take a snapshot of instance `alpha` while it is starting; "
                              "stop it first")));
    EXPECT_THAT([&] { vm->delete_snapshot("first"); },
                ThrowsMessage<VirtdiskSnapshotError>(HasSubstr(
                    "Cannot delete a snapshot of instance `alpha` while it is starting")));
    EXPECT_EQ(files(), before);
    vm->change_state(VirtualMachine::State::off);
}

TEST_F(VirtDiskSnapshots, aStoredSnapshotCanBeDeletedAfterTheDaemonRestarts)
{
    make_instance()->take_snapshot(specs, "first", "");

    const auto vm = make_instance();
    vm->load_snapshots();
    vm->delete_snapshot("first");
    EXPECT_FALSE(fs::exists(disk_of(1)));
    EXPECT_EQ(parent_of(live()), std::nullopt);
}
// The process dies at a moment inside a take, a restore or a deletion; the next start (a new
// instance object over the same folder) finds the old chain or the new one, never a mix: the
// guest reads what it read before or what the operation gives, the snapshot tree agrees with the
// disks, a snapshot being taken is there under the name and comment asked for or not at all, and
// nothing the step made is left beside them.
struct Crash
{
    const char* point;
    std::function<void(VirtualMachine&, VMSpecs&)> operation;
    // What the guest may read after the next start: before the operation, or after it.
    std::vector<Blocks> readable;
};

void PrintTo(const Crash& crash, std::ostream* out)
{
    *out << crash.point;
}

class VirtDiskSnapshotCrash : public VirtDiskSnapshots, public WithParamInterface<Crash>
{
};

const Blocks two{{"os", "base"}, {"data", "two"}};
const Blocks base{{"os", "base"}};

constexpr auto asked_comment = "before the \"upgrade\"\n";
const auto take = [](VirtualMachine& vm, VMSpecs& specs)
{ vm.take_snapshot(specs, "third", asked_comment); };
const auto restore = [](VirtualMachine& vm, VMSpecs& specs)
{ vm.restore_snapshot("first", specs); };
const auto remove_first = [](VirtualMachine& vm, VMSpecs&) { vm.delete_snapshot("first"); };

const std::vector<Crash> crash_moments{
    {"snapshot.linked", take, {two}},
    {"snapshot.child-made", take, {two}},
    {"snapshot.child-in-place", take, {two}},
    {"snapshot.disk-done", take, {two}},
    {"snapshot.described", take, {two}},
    {"restore.head-written", restore, {two, base}},
    {"restore.staged", restore, {two, base}},
    {"restore.swapped", restore, {two, base}},
    {"snapshot-delete.relinked", remove_first, {two}},
    {"snapshot-delete.merged", remove_first, {two}},
    {"snapshot-delete.swapped", remove_first, {two}},
};

TEST_P(VirtDiskSnapshotCrash, leavesTheOldChainOrTheNewOne)
{
    const auto& crash = GetParam();
    {
        const auto vm = make_instance();
        vm->take_snapshot(specs, "first", "");
        guest_writes("data", "one");
        vm->take_snapshot(specs, "second", "");
        guest_writes("data", "two");
    }

    // The child is a fork of this process, working on this test's folder.
    EXPECT_EXIT(
        {
            ::setenv("KESTROVIA_FAULT_POINT", crash.point, 1);
            const auto vm = make_instance();
            vm->load_snapshots();
            crash.operation(*vm, specs);
            std::exit(0);
        },
        KilledBySignal(SIGKILL), "");

    const auto vm = reopen_instance();

    EXPECT_THAT(crash.readable, Contains(guest_reads(live())));
    if (fs::exists(disk_of(3)))
    {
        EXPECT_NO_THROW(vm->get_snapshot(3)) << "the disk of the take has no snapshot";
    }
    for (const auto& snapshot : vm->view_snapshots({}))
    {
        EXPECT_THAT(snapshot->get_name(), AnyOf("first", "second", "third"));
        if (snapshot->get_index() == 3)
        {
            EXPECT_EQ(snapshot->get_name(), "third");
            EXPECT_EQ(snapshot->get_comment(), asked_comment);
        }
    }
    const auto head = vm->get_head_snapshot();
    EXPECT_EQ(parent_of(live()), head ? std::optional{disk_of(head->get_index())} : std::nullopt);
    for (const auto& snapshot : vm->view_snapshots({}))
    {
        ASSERT_TRUE(fs::exists(disk_of(snapshot->get_index()))) << snapshot->get_name();
        const auto parent = snapshot->get_parent();
        EXPECT_EQ(parent_of(disk_of(snapshot->get_index())),
                  parent ? std::optional{disk_of(parent->get_index())} : std::nullopt)
            << snapshot->get_name();
    }
    for (const auto& [name, content] : files())
    {
        EXPECT_FALSE(name.ends_with(".next.avhdx") || name.ends_with(".new.avhdx") ||
                     name.ends_with(".old.avhdx") || name.ends_with(".tmp") ||
                     name.ends_with(".rebuild") || name.ends_with(".taking") ||
                     name.ends_with(".restoring"))
            << name;
        if (name.ends_with(".avhdx"))
        {
            EXPECT_FALSE(fs::equivalent(dir / name, live())) << name;
        }
    }
    EXPECT_GE(vm->get_snapshot_count(), vm->get_num_snapshots());

    // And the snapshots go on working: a new one, and the deletion that checks every link.
    vm->take_snapshot(specs, "after", "");
    vm->delete_snapshot("after");
    EXPECT_THAT(crash.readable, Contains(guest_reads(live())));
}

INSTANTIATE_TEST_SUITE_P(Moments, VirtDiskSnapshotCrash, ValuesIn(crash_moments),
                         [](const auto& info)
                         {
                             std::string name = info.param.point;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// A snapshot file that does not read: it is kept aside, and the snapshot comes back from its disk
// under a name of its own, in its place in the tree.
TEST_F(VirtDiskSnapshots, aSnapshotWhoseFileIsLostComesBackFromItsDisk)
{
    {
        const auto vm = make_instance();
        vm->take_snapshot(specs, "first", "");
        vm->take_snapshot(specs, "second", "");
    }
    std::ofstream{dir / "0001.snapshot.json", std::ios::trunc} << "{\"snapshot\": {\"name";
    fs::remove(dir / "snapshot-head");

    const auto vm = make_instance();
    vm->load_snapshots();

    EXPECT_TRUE(fs::exists(dir / "0001.snapshot.json.corrupt"));
    ASSERT_EQ(vm->get_num_snapshots(), 2);
    const auto recovered = vm->get_snapshot(1);
    EXPECT_EQ(recovered->get_name(), "snapshot1");
    EXPECT_EQ(vm->get_snapshot("second")->get_parents_name(), "snapshot1");
    EXPECT_EQ(vm->get_head_snapshot()->get_name(), "second");
    EXPECT_TRUE(fs::exists(dir / "0001.snapshot.json"));
    vm->delete_snapshot("snapshot1");
    EXPECT_EQ(parent_of(live()), disk_of(2));
}

// A snapshot's disk that does not read, beside the disks the guest boots from (the instance was
// restored to the first snapshot, so the second is a leaf): it is kept aside with its description,
// and the other snapshot and the live disk stay as they were and go on working.
TEST_F(VirtDiskSnapshots, aSnapshotDiskThatDoesNotReadIsKeptAsideWithItsDescription)
{
    {
        const auto vm = make_instance();
        vm->take_snapshot(specs, "first", "");
        vm->take_snapshot(specs, "second", "");
        vm->restore_snapshot("first", specs);
    }
    std::ofstream{disk_of(2), std::ios::trunc} << "\x5a\x5a garbage";

    const auto vm = reopen_instance();

    const auto kept = fs::path{disk_of(2).string() + ".corrupt"};
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(dir / "0002.snapshot.json.corrupt"));
    EXPECT_TRUE(
        logger->contains(logging::Level::error, "alpha", "The disk of snapshot 2 does not read"));
    EXPECT_TRUE(logger->contains(logging::Level::error, "alpha", "kept it as " + kept.string()));
    ASSERT_EQ(vm->get_num_snapshots(), 1);
    EXPECT_EQ(vm->get_head_snapshot()->get_name(), "first");
    EXPECT_EQ(guest_reads(live()), base);
    vm->take_snapshot(specs, "third", "");
    vm->delete_snapshot("third");
    vm->delete_snapshot("first");
    EXPECT_EQ(guest_reads(live()), base);
}

// A take cut short after its disk step, whose name another snapshot holds by the next start (its
// file edited by hand, say): it comes back under a name of its own, with the comment it was given,
// and the other keeps the name.
TEST_F(VirtDiskSnapshots, aTakeCutShortWhoseNameIsTakenMeanwhileComesBackUnderAnother)
{
    make_instance()->take_snapshot(specs, "first", "");
    EXPECT_EXIT(
        {
            ::setenv("KESTROVIA_FAULT_POINT", "snapshot.disk-done", 1);
            const auto vm = make_instance();
            vm->load_snapshots();
            vm->take_snapshot(specs, "second", "asked for");
            std::exit(0);
        },
        KilledBySignal(SIGKILL), "");
    const auto first_file = dir / "0001.snapshot.json";
    std::stringstream text;
    text << std::ifstream{first_file}.rdbuf();
    auto document = boost::json::parse(text.str());
    document.at("snapshot").as_object()["name"] = "second";
    std::ofstream{first_file, std::ios::trunc} << boost::json::serialize(document);

    const auto vm = reopen_instance();

    ASSERT_EQ(vm->get_num_snapshots(), 2);
    EXPECT_EQ(vm->get_snapshot(1)->get_name(), "second");
    EXPECT_EQ(vm->get_snapshot(2)->get_name(), "snapshot2");
    EXPECT_EQ(vm->get_snapshot(2)->get_comment(), "asked for");
    EXPECT_EQ(vm->get_snapshot(2)->get_parents_name(), "second");
    EXPECT_EQ(vm->get_head_snapshot()->get_index(), 2);
}

// A restore to a snapshot of other network interfaces rewrites the seed before it swaps the disk:
// cut short in between, the next start finds the old disk and puts the seed of the old record
// back; cut short after the swap, the snapshot's disk stays and so does its seed.
TEST_F(VirtDiskSnapshots, aRestoreCutShortLeavesTheSeedThatGoesWithTheDiskItLeft)
{
    const auto seed_file = dir / "bootquill-config.iso";
    const auto seed_text = [&]
    {
        std::stringstream text;
        text << std::ifstream{seed_file}.rdbuf();
        return text.str();
    };
    ON_CALL(*seed, rewrite_network_and_instance_id)
        .WillByDefault(
            [](const std::string&, const std::vector<NetworkInterface>&, const std::string& id,
               const fs::path& path) {
                std::ofstream{path, std::ios::trunc} << "seed of " << id;
            });
    std::ofstream{seed_file} << "seed of the record";
    make_instance()->take_snapshot(specs, "first", "");
    guest_writes("data", "after");
    specs.extra_interfaces = {{"eth9", "52:54:00:99:99:99", true}};

    for (const auto& [point, swapped] :
         {std::pair{"restore.staged", false}, std::pair{"restore.swapped", true}})
    {
        SCOPED_TRACE(point);
        EXPECT_EXIT(
            {
                ::setenv("KESTROVIA_FAULT_POINT", point, 1);
                const auto vm = make_instance();
                vm->load_snapshots();
                vm->restore_snapshot("first", specs);
                std::exit(0);
            },
            KilledBySignal(SIGKILL), "");

        const auto vm = reopen_instance();

        const Blocks before{{"os", "base"}, {"data", "after"}};
        EXPECT_EQ(guest_reads(live()), swapped ? base : before);
        EXPECT_EQ(seed_text(), swapped ? "seed of alpha-id" : "seed of the record");
        EXPECT_FALSE(fs::exists(dir / "bootquill-config.iso.restoring"));
    }
}

// A deletion cut short whose undoing fails at the next start too (the relink of the live disk is
// refused): no instance is made over the half-rebuilt disks, so that no guest writes to a disk
// that the next try replaces; that try undoes the deletion, and the instance is whole again.
TEST_F(VirtDiskSnapshots, aDeletionThatCannotBeUndoneAtStartMakesNoInstanceUntilItIs)
{
    {
        const auto vm = make_instance();
        vm->take_snapshot(specs, "first", "");
        guest_writes("data", "one");
        vm->take_snapshot(specs, "second", "");
        guest_writes("data", "two");
    }
    EXPECT_EXIT(
        {
            ::setenv("KESTROVIA_FAULT_POINT", "snapshot-delete.swapped", 1);
            const auto vm = make_instance();
            vm->load_snapshots();
            vm->delete_snapshot("first");
            std::exit(0);
        },
        KilledBySignal(SIGKILL), "");
    table->reparent_failures[live()] = hyperv::ERROR_DISK_FULL;

    EXPECT_THAT([&] { reopen_instance(); },
                ThrowsMessage<std::runtime_error>(HasSubstr("could not be put back")));
    EXPECT_TRUE(fs::exists(dir / "1.avhdx.rebuild"));

    const auto vm = reopen_instance();
    EXPECT_FALSE(fs::exists(dir / "1.avhdx.rebuild"));
    EXPECT_EQ(vm->get_num_snapshots(), 2);
    EXPECT_EQ(parent_of(disk_of(2)), disk_of(1));
    EXPECT_EQ(parent_of(live()), disk_of(2));
    EXPECT_EQ(guest_reads(live()), two);
}
} // namespace
} // namespace kestrovia::test
