/*
 * Stages small but real disk images from a fake Hyper-V instance into a target folder and checks
 * what lands there. The path is the same in most tests: a layout is discovered from the instance,
 * stage() copies it and returns a mapping, and verify() and commit() take that mapping back. The
 * manifest file in the target carries the state between these steps, going from "staged" to
 * "prepared" on commit. A transaction that ends uncommitted rolls back in its destructor, which is
 * why several tests put it in an inner block and look at the disk after the block closes.
 */
#include "legacy_instance.h"
#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/backends/hyperv_migration/hyperv_target_transaction.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace testing;
using hyperv::MigrationMapping;
using hyperv::MigrationTransactionManifest;
using hyperv::TargetMigrationTransaction;
using Level = logging::Level;

// Turns a failure into its message, so that a test can compare the exact text. A step that
// finishes gives "no error". Something thrown that is not a std::exception passes through and
// fails the test.
template <typename Step>
std::string error_of(Step&& step)
{
    try
    {
        step();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// fixed list. The order is by character code: "0001.snapshot.json" comes before "1.avhdx", and
// digits before letters.
std::vector<std::string> names_in(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{directory})
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Member order matters here: `source` is built inside `dir` and registers its disk layout with
// `*hyperv`, so both must be constructed before it and outlive it.
struct TransactionTest : Test
{
    // The migration makes the instances directory before any transaction stages.
    TransactionTest() { fs::create_directories(target.parent_path()); }

    // Discovery gets its answer from the fake host's `layouts`, looked up by instance name. A test
    // with its own instance must fill in that entry first, or the fake answers that the machine
    // was not found.
    hyperv::LegacyDiskLayout layout_of(LegacyInstance& instance)
    {
        return hyperv::discover_legacy_disk_layout(instance.name, *instance.vm);
    }

    // Replaces the manifest in a staged target with a well-formed version 1 manifest, so that a
    // rollback judges it by its field values and not by a parse error.
    void overwrite_manifest(const fs::path& directory, const std::string& id,
                            const std::string& phase, const std::string& name)
    {
        write_file(
            directory / "migration-transaction.json",
            pretty_print(boost::json::object{
                {"version", 1}, {"transaction_id", id}, {"phase", phase}, {"vm_name", name}}));
    }

    LinuxDiskTable disk_table;
    ReplacedSingleton<hyperv::HyperVMigrationHost, FakeHyperVHost> hyperv;
    TempDir dir;
    CheckpointedInstance source{dir / "legacy/keeper", *hyperv};
    fs::path target = dir / "hcs/vault/instances/keeper";
};

// Loading has three outcomes: nullopt without a file, an exception for a file that breaks the
// rules, and a filled manifest otherwise. The last part pins the written bytes, since a later load
// depends on them.
TEST(TransactionManifest, readsOnlyWhatItsWriterWrites)
{
    TempDir dir;
    EXPECT_EQ(MigrationTransactionManifest::load(dir.path()), std::nullopt)
        << "no file, no manifest";

    // Each call overwrites the same file, so the cases do not build on one another.
    const auto load = [&](const std::string& text)
    {
        write_file(dir / "migration-transaction.json", text);
        return error_of([&] { MigrationTransactionManifest::load(dir.path()); });
    };
    EXPECT_EQ(load(R"({"version": 2, "transaction_id": "t", "phase": "staged", "vm_name": "a"})"),
              "Unsupported migration transaction manifest version 2");
    // This text breaks two rules at once, the phase spelled "Staged" and the empty name. The
    // expected message shows that empty fields are reported before an unknown phase.
    EXPECT_EQ(load(R"({"version": 1, "transaction_id": "t", "phase": "Staged", "vm_name": ""})"),
              "Migration transaction manifest has empty identity fields");
    // Phases are compared with their letter case: "prepared" is accepted further down, "Prepared"
    // is not.
    EXPECT_EQ(load(R"({"version": 1, "transaction_id": "t", "phase": "Prepared", "vm_name": "a"})"),
              "Unknown migration transaction phase 'Prepared'");
    // Wrong types, a missing member, an array at the top, a fractional version and a trailing
    // comma must all fail. Just the failure is checked, not its wording.
    for (const auto& unreadable :
         {R"({"version": "1", "transaction_id": "t", "phase": "staged", "vm_name": "a"})",
          R"({"version": 1, "transaction_id": "t", "phase": "staged"})", R"(["version", 1])",
          R"({"version": 1.5, "transaction_id": "t", "phase": "staged", "vm_name": "a"})",
          "{\"version\": 1,}"})
        EXPECT_NE(load(unreadable), "no error") << unreadable;

    // Members may come in another order than the writer's, and an unknown member does not make the
    // file unreadable.
    write_file(dir / "migration-transaction.json",
               R"({"vm_name": "a", "phase": "prepared", "transaction_id": "t", "version": 1,
                   "note": "ignored"})");
    const auto manifest = MigrationTransactionManifest::load(dir.path());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->phase, "prepared");
    EXPECT_EQ(manifest->vm_name, "a");
    EXPECT_EQ(manifest->transaction_id, "t");

    // Nothing is staged here: write_manifest() takes the directory as an argument, so the manifest
    // goes to `dir` although the transaction's target is elsewhere. The apostrophe in the name
    // must come out unescaped.
    const TargetMigrationTransaction transaction{"it's", dir / "elsewhere"};
    EXPECT_THAT(transaction.id(), MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                               "[0-9a-f]{12}"));
    transaction.write_manifest(dir.path());
    // The doubled braces are fmt's escape for single ones. The expected text has four spaces of
    // indent, this member order and a newline at the end.
    EXPECT_EQ(read_file(dir / "migration-transaction.json"),
              fmt::format("{{\n    \"version\": 1,\n    \"transaction_id\": \"{}\",\n    "
                          "\"phase\": \"staged\",\n    \"vm_name\": \"it's\"\n}}\n",
                          transaction.id()));
}

// Follows one migration from stage to commit and then reads the target as a later step would find
// it, after the transaction object is gone.
TEST_F(TransactionTest, copiesTheInstanceRelinkedOntoItsCopiesAndCommits)
{
    auto layout = layout_of(source.instance);
    // The layout now differs from the snapshot file in the source, which names the interface "Lab
    // uplink". Finding "eth7" in the copied file therefore proves that the interfaces come from
    // the layout and not from the file.
    layout.snapshots[0].extra_interfaces = {{"eth7", "52:54:00:00:00:01", true}};
    // Declared outside the block because the path is needed once the transaction has been
    // destroyed.
    fs::path mapped_active;
    {
        TargetMigrationTransaction transaction{"keeper", target};
        const auto mapping = transaction.stage(layout, source.instance.directory);
        // The list is complete, so a leftover temporary file would fail the test as much as a
        // missing disk.
        EXPECT_EQ(names_in(target),
                  (std::vector<std::string>{"0001.snapshot.json", "0002.snapshot.json", "1.avhdx",
                                            "2.avhdx", "base.vhdx", "bootquill-config.iso",
                                            "live.avhdx", "migration-transaction.json",
                                            "snapshot-count", "snapshot-head"}));
        EXPECT_EQ(MigrationTransactionManifest::load(target)->phase, "staged");
        EXPECT_EQ(mapping.active_disk_target, target / "live.avhdx");
        // Four disks are copied, but the base has no parent, which leaves three links to rewrite:
        // live to 2, 2 to 1, and 1 to base.
        EXPECT_EQ(mapping.reparents.size(), 3u);

        // Every copied child reads its data through the copies, never through the source.
        EXPECT_EQ(recorded_parent(target / "live.avhdx"), (target / "2.avhdx").string());
        EXPECT_EQ(recorded_parent(target / "2.avhdx"), (target / "1.avhdx").string());
        EXPECT_EQ(recorded_parent(target / "1.avhdx"), (target / "base.vhdx").string());
        EXPECT_EQ(recorded_parent(source.live()), source.second().string()) << "source untouched";

        // Verification runs while the manifest still says "staged", so a failure at this point
        // would still let the destructor remove the target.
        transaction.verify(mapping);
        transaction.commit(mapping);
        mapped_active = mapping.active_disk_target;
    }
    EXPECT_TRUE(fs::exists(mapped_active)) << "a committed target stays";
    // Commit has changed the phase on disk. A manifest in the "prepared" phase is one that a
    // rollback refuses to touch.
    const auto manifest = MigrationTransactionManifest::load(target);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->phase, "prepared");
    EXPECT_EQ(manifest->vm_name, "keeper");

    EXPECT_EQ(read_file(target / "bootquill-config.iso"), "seed of keeper");
    EXPECT_EQ(read_file(target / "snapshot-head"), "2");
    // The interfaces are replaced where they stood; everything else is as the source had it.
    EXPECT_EQ(
        read_file(target / "0001.snapshot.json"),
        pretty_print(boost::json::object{
            {"snapshot",
             boost::json::object{
                 {"name", "first"},
                 {"index", 1},
                 {"extra_interfaces",
                  boost::json::array{boost::json::object{
                      {"id", "eth7"}, {"mac_address", "52:54:00:00:00:01"}, {"auto_mode", true}}}},
                 {"comment", "kept as it was"}}},
            {"backend", "untouched"}}));
}

// All copies end up in one folder, where names that differ by letter case alone would clash on a
// case-insensitive file system. This chain is built so that both lower disks run into a name
// already taken.
TEST_F(TransactionTest, namesEveryOtherDiskUniquelyWhateverItsLetterCase)
{
    // live DISK.VHDX <- snapshot 1 on snap.avhdx <- disk.vhdx <- base named 1.avhdx, all in
    // folders of their own.
    LegacyInstance odd{dir / "legacy/odd", "odd"};
    // Parents are made before their children, because make_disk() asks qemu-img for the parent's
    // format. This base is a VHDX in spite of its extension.
    make_disk(dir / "a/1.avhdx");
    make_disk(dir / "b/disk.vhdx", dir / "a/1.avhdx");
    make_disk(dir / "c/snap.avhdx", dir / "b/disk.vhdx");
    make_disk(dir / "d/DISK.VHDX", dir / "c/snap.avhdx");
    odd.add_snapshot({1, "only", std::nullopt});
    write_file(odd.directory / "snapshot-head", "1");
    write_file(odd.directory / "snapshot-count", "1");
    // The checkpoint name "@s1" is what ties snap.avhdx to the snapshot with index 1.
    hyperv->layouts["odd"] = layout_document(dir / "d/DISK.VHDX", {{"@s1", dir / "c/snap.avhdx"}});

    TargetMigrationTransaction transaction{"odd", dir / "hcs/odd"};
    const auto mapping = transaction.stage(layout_of(odd), odd.directory);
    std::vector<std::string> names;
    for (const auto& [from, to] : mapping.copies)
        names.push_back(to.filename().string());
    // The active disk keeps its name and the snapshot's disk is named by its index, 1.avhdx. Then
    // disk.vhdx meets DISK.VHDX and becomes disk-1.vhdx, and the base meets the snapshot's 1.avhdx
    // and becomes 1-1.avhdx.
    EXPECT_EQ(names,
              (std::vector<std::string>{"DISK.VHDX", "1.avhdx", "disk-1.vhdx", "1-1.avhdx"}));
    // The link must follow the new names: a parent recorded under its old name would point at the
    // snapshot's disk.
    EXPECT_EQ(recorded_parent(dir / "hcs/odd/disk-1.vhdx"), (dir / "hcs/odd/1-1.avhdx").string());
    transaction.verify(mapping);
}

// Checks the limit from both sides, then a volume whose free space cannot be read.
TEST_F(TransactionTest, stagesOnlyWhenTheVolumeHoldsTheDisksAndAMargin)
{
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    const auto layout = layout_of(source.instance);
    std::uintmax_t disks = 0;
    for (const auto& disk : layout.disks)
        disks += fs::file_size(disk);
    // The margin is 536870912 bytes, or 512 MiB, on top of the summed file sizes of the disks.
    const auto need = 536870912 + disks;

    // One byte too few is refused and the exact amount is enough. The refused round leaves no
    // target behind, so the second can stage into the same path.
    for (const auto available : {need - 1, need})
    {
        SCOPED_TRACE(available);
        // The question is put to the parent, since the target does not exist yet. Capacity and
        // free space are both well above the need, so a check that read either of them instead of
        // `available` would let the first round through.
        EXPECT_CALL(*file_ops, space(target.parent_path(), _))
            .WillOnce(Return(fs::space_info{need * 4, need * 2, available}));
        TargetMigrationTransaction transaction{"keeper", target};
        const auto error = error_of([&] { transaction.stage(layout, source.instance.directory); });
        if (available < need)
        {
            EXPECT_EQ(error, fmt::format("Insufficient space to migrate 'keeper': need {} bytes, "
                                         "only {} bytes available on '{}'",
                                         need, available, target.parent_path().string()));
            EXPECT_FALSE(fs::exists(target)) << "nothing written before the check";
        }
        else
        {
            EXPECT_EQ(error, "no error");
        }
    }

    // The failure is reported through the error code while the returned numbers are all zero. It
    // must surface as its own message and not as a volume with no space.
    EXPECT_CALL(*file_ops, space(_, _))
        .WillOnce(
            [](const fs::path&, std::error_code& err)
            {
                err = std::make_error_code(std::errc::io_error);
                return fs::space_info{};
            });
    TargetMigrationTransaction transaction{"keeper", dir / "hcs/other"};
    EXPECT_EQ(error_of([&] { transaction.stage(layout, source.instance.directory); }),
              fmt::format("Could not determine free space on '{}': Input/output error",
                          (dir / "hcs").string()));
}

// What a failed stage leaves is removed when the transaction goes, unless it was not its own.
TEST_F(TransactionTest, aFailedStageTakesAwayOnlyWhatItMade)
{
    const auto layout = layout_of(source.instance);
    // The layout was discovered before this removal, so staging starts normally and fails late,
    // when the disks are already in the target and there is something to clean up.
    fs::remove(source.instance.directory / "snapshot-count");
    {
        TargetMigrationTransaction transaction{"keeper", target};
        EXPECT_EQ(error_of([&] { transaction.stage(layout, source.instance.directory); }),
                  "Missing 'snapshot-count' for an instance with snapshots");
        EXPECT_TRUE(fs::exists(target / "live.avhdx")) << "the disks were copied first";
        // A failed stage uses the transaction up: a second attempt needs a new object.
        EXPECT_EQ(error_of([&] { transaction.stage(layout, source.instance.directory); }),
                  "Migration transaction has already been staged");
    }
    // The destructor has removed the partly filled target, with no explicit rollback call.
    EXPECT_FALSE(fs::exists(target));

    // A directory that was there before is never taken over, nor removed.
    write_file(target / "keep.txt", "someone else's");
    {
        TargetMigrationTransaction transaction{"keeper", target};
        EXPECT_EQ(error_of([&] { transaction.stage(layout, source.instance.directory); }),
                  fmt::format("Migration target directory already exists: '{}'", target.string()));
        // The refused stage claimed nothing, so even a mapping that names the right directory
        // cannot be committed.
        EXPECT_EQ(error_of([&] { transaction.commit({target}); }),
                  "Migration transaction has nothing to commit");
    }
    EXPECT_EQ(names_in(target), std::vector<std::string>{"keep.txt"});
}

// Before deleting, the rollback reads the manifest in the target again and compares it with its
// own identity. Each case changes one thing about that manifest after a successful stage.
TEST_F(TransactionTest, aRollbackRefusesTargetsItDoesNotOwnOrThatArePrepared)
{
    ScopedCapturingLogger log;
    const auto layout = layout_of(source.instance);
    // `warning` is a format string, and its braces take the target path of the case.
    struct Case
    {
        std::string description;
        std::function<void(const TargetMigrationTransaction&, const fs::path&)> change;
        std::string warning;
    };
    // The second and third cases keep the transaction's own id, so that the name or the phase
    // alone is the reason for refusing.
    const std::vector<Case> cases{
        {"another transaction",
         [&](const auto&, const fs::path& at)
         { overwrite_manifest(at, "other-id", "staged", "keeper"); },
         "Refusing to roll back unowned migration path '{}'"},
        {"another instance",
         [&](const auto& t, const fs::path& at)
         { overwrite_manifest(at, t.id(), "staged", "other"); },
         "Refusing to roll back unowned migration path '{}'"},
        {"prepared",
         [&](const auto& t, const fs::path& at)
         { overwrite_manifest(at, t.id(), "prepared", "keeper"); },
         "Refusing to roll back '{}' because it is already prepared"},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.description);
        // A refused target stays on disk, so each case needs a directory of its own.
        const auto at = dir / "hcs" / each.description;
        {
            // The warning is logged when this block ends and the destructor tries to roll back.
            TargetMigrationTransaction transaction{"keeper", at};
            const auto mapping = transaction.stage(layout, source.instance.directory);
            each.change(transaction, at);
        }
        EXPECT_TRUE(fs::exists(at / "live.avhdx"));
        EXPECT_TRUE(log->contains(Level::warning, "Hyper-V migration transaction",
                                  fmt::format(fmt::runtime(each.warning), at.string())));
    }
}

TEST_F(TransactionTest, commitsOnlyItsOwnMappingAndOnlyOnce)
{
    TargetMigrationTransaction transaction{"keeper", target};
    auto mapping = transaction.stage(layout_of(source.instance), source.instance.directory);

    // Everything but the directory is still right, so the refusal rests on that field alone.
    auto foreign = mapping;
    foreign.target_directory = dir / "hcs/vault/instances/other";
    EXPECT_EQ(error_of([&] { transaction.commit(foreign); }),
              "Migration mapping does not belong to this transaction");
    // A refused commit changes nothing on disk, and the transaction can still be committed with
    // its real mapping below.
    EXPECT_EQ(MigrationTransactionManifest::load(target)->phase, "staged");

    mapping.target_directory = target / "."; // the same directory, written otherwise
    transaction.commit(mapping);
    EXPECT_EQ(error_of([&] { transaction.commit(mapping); }),
              "Migration transaction has already been committed");
}

// Copies are checked beyond their length: a copy that kept the length but not the bytes fails
// the stage, and verification catches copies changed or relinked afterwards.
TEST_F(TransactionTest, verificationFindsCopiesThatAreNotTheSource)
{
    // One layout serves both parts, since neither of them changes the source disks.
    const auto layout = layout_of(source.instance);
    {
        ReplacedSingleton<FileOps, MockFileOps> file_ops;
        // Each copy is really made, and the base is then damaged before stage() can compare it
        // with its source.
        EXPECT_CALL(*file_ops, copy(_, _, A<fs::copy_options>()))
            .WillRepeatedly(
                [&](const fs::path& from, const fs::path& to, fs::copy_options options)
                {
                    // The qualified call runs the real copy. An unqualified one would come back to
                    // this mock and recurse.
                    file_ops->FileOps::copy(from, to, options);
                    if (to.filename() == "base.vhdx")
                    {
                        // Opening for both reading and writing keeps the existing content. With
                        // output alone the file would be truncated, and the length check would
                        // fail instead of the content check.
                        std::fstream file{to, std::ios::in | std::ios::out | std::ios::binary};
                        file.seekp(100);
                        file.put('\x7f');
                    }
                });
        TargetMigrationTransaction transaction{"keeper", target};
        EXPECT_EQ(error_of([&] { transaction.stage(layout, source.instance.directory); }),
                  fmt::format("Migrated disk '{}' does not match the content of '{}'",
                              (target / "base.vhdx").string(), source.base().string()));
    }
    // The failed stage has been rolled back, which also frees the path for the next transaction.
    EXPECT_FALSE(fs::exists(target));

    TargetMigrationTransaction transaction{"keeper", target};
    const auto mapping = transaction.stage(layout, source.instance.directory);

    // Four more bytes, hence the 4 added to the source's length in the expected message.
    std::ofstream{target / "1.avhdx", std::ios::app | std::ios::binary} << "tail";
    EXPECT_EQ(error_of([&] { transaction.verify(mapping); }),
              fmt::format("Migrated disk '{}' length {} does not match source '{}' length {}",
                          (target / "1.avhdx").string(), fs::file_size(source.first()) + 4,
                          source.first().string(), fs::file_size(source.first())));
    // Cutting the tail off restores the copy, so that the next failure can come from the relinked
    // disk alone.
    fs::resize_file(target / "1.avhdx", fs::file_size(source.first()));

    // An unsafe rebase (-u) rewrites just the recorded parent and leaves the data alone. The live
    // copy now reads through the source's second disk, which holds the same content, so the
    // recorded link is what gives it away.
    qemu_img({"rebase", "-u", "-f", "qcow2", "-F", "qcow2", "-b", q(source.second()),
              q(target / "live.avhdx")});
    EXPECT_EQ(error_of([&] { transaction.verify(mapping); }),
              fmt::format("Migrated disk '{}' does not reopen onto its target-local parent '{}'",
                          (target / "live.avhdx").string(), (target / "2.avhdx").string()));

    // The sibling folder begins with the target's own path as text, "keeper" and then
    // "-elsewhere", so a plain string prefix test would take it for a path inside the target.
    auto outside = mapping;
    outside.copies[0].second = dir / "hcs/vault/instances/keeper-elsewhere/live.avhdx";
    EXPECT_EQ(
        error_of([&] { transaction.verify(outside); }),
        fmt::format("Migrated disk '{}' is not target-local", outside.copies[0].second.string()));
}

// Uses an index of more than four digits and rewrites the one snapshot file between rounds, while
// the layout stays as it was first discovered.
TEST_F(TransactionTest, snapshotFilesKeepTheirLayoutAndMustMatchTheirIndex)
{
    LegacyInstance single{dir / "legacy/single", "single"};
    make_disk(single.directory / "base.vhdx");
    make_disk(single.directory / "snap.avhdx", single.directory / "base.vhdx");
    make_disk(single.directory / "live.avhdx", single.directory / "snap.avhdx");
    // The file name pads the index to at least four digits. 1 gives 0001.snapshot.json, while
    // 12345 is already longer and stays whole.
    single.add_snapshot({12345, "far", std::nullopt});
    // The newline is deliberate: the head file must arrive byte for byte, not as a number that was
    // parsed and printed again.
    write_file(single.directory / "snapshot-head", "12345\n");
    write_file(single.directory / "snapshot-count", "12345");
    hyperv->layouts["single"] = layout_document(single.directory / "live.avhdx",
                                                {{"@s12345", single.directory / "snap.avhdx"}});
    const auto layout = layout_of(single);
    const auto file = single.directory / "12345.snapshot.json";

    // An empty `error` means that some failure is expected, whatever its text. An empty `written`
    // means that there is no output to compare.
    struct Case
    {
        std::string content;
        std::string error;
        std::string written;
    };
    // In the first case the file has no interface list, so an empty one is added after the members
    // already there, and the unknown "x" survives. The second has another index than its file
    // name, and the third has the index as a string.
    const std::vector<Case> cases{
        {R"({"snapshot": {"index": 12345, "name": "far"}, "x": 1})", "no error",
         "{\n    \"snapshot\": {\n        \"index\": 12345,\n        \"name\": \"far\",\n        "
         "\"extra_interfaces\": [\n        ]\n    },\n    \"x\": 1\n}\n"},
        {R"({"snapshot": {"index": 12, "name": "far"}})",
         "Snapshot metadata index does not match '12345.snapshot.json'", ""},
        {R"({"snapshot": {"index": "12345"}})", "", ""},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.content);
        write_file(file, each.content);
        // The distance from the first element is the case's position, so the targets are hcs/0,
        // hcs/1 and hcs/2.
        const auto at = dir / "hcs" / std::to_string(&each - cases.data());
        TargetMigrationTransaction transaction{"single", at};
        const auto error = error_of([&] { transaction.stage(layout, single.directory); });
        if (each.error.empty())
            EXPECT_NE(error, "no error");
        else
            EXPECT_EQ(error, each.error);
        if (!each.written.empty())
        {
            // snap.avhdx arrives as 12345.avhdx, named by the snapshot's index.
            EXPECT_EQ(read_file(at / "12345.snapshot.json"), each.written);
            EXPECT_EQ(read_file(at / "snapshot-head"), "12345\n");
            EXPECT_TRUE(fs::exists(at / "12345.avhdx"));
        }
    }

    // The layout still lists snapshot 12345, so its missing file has to stop the stage and not be
    // passed over.
    fs::remove(file);
    TargetMigrationTransaction transaction{"single", dir / "hcs/missing"};
    EXPECT_EQ(error_of([&] { transaction.stage(layout, single.directory); }),
              "Could not read snapshot metadata '12345.snapshot.json'");
}
} // namespace
} // namespace kestrovia::test
