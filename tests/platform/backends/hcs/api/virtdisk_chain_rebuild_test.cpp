/*
 * Exercises the removal of one disk from the middle of a virtual disk chain, with real files in a
 * temporary directory and a fake disk API that records merges and re-links. An erase stashes the
 * target, merges its children, swaps the rebuilt files in, re-links the grandchildren and then
 * commits; a failure before the commit must restore every file. The tests inject failures through
 * the mocked FileOps and the fake API, or end a forked process between two changes, and then
 * compare the directory with a snapshot taken earlier. Recovery at the next start is driven by a
 * journal file beside the target.
 */
#include "mocks/fake_virtdisk_api.h"
#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_chain_rebuild.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace hyperv;
using namespace hyperv::virtdisk;
using testing::_;
using testing::A;

constexpr auto category = "instance-1";
using Files = std::map<std::string, std::string>; // file name -> content

// The chain of the tests: base <- 1 (the target) <- {2 <- 3, disk <- 4}.
class ChainRebuildTest : public testing::Test
{
public:
    ChainRebuildTest()
    {
        // Has to come before any test body runs: file_ops_guard starts empty, and file_ops()
        // dereferences it.
        fresh_file_ops();
        create_chain();
        original = files();
    }

    fs::path at(const std::string& name) const { return chain_dir / name; }

    void create_chain()
    {
        // Clearing the directory also drops journals, backups and temporary files, so a test can
        // call this again between cases.
        fs::remove_all(chain_dir);
        fs::create_directories(chain_dir);
        FakeVirtDiskAPI::write_disk(at("base.vhdx"), {std::nullopt, {{"a", "base"}}});
        FakeVirtDiskAPI::write_disk(at("1.avhdx"), {at("base.vhdx"), {{"b", "one"}}});
        // Block b is overridden here but not in disk.vhdx. After the target is gone, 2 must still
        // read b as "two" and disk must still read it as "one", so each child needs its own merged
        // copy of the target.
        FakeVirtDiskAPI::write_disk(at("2.avhdx"), {at("1.avhdx"), {{"b", "two"}, {"c", "two"}}});
        FakeVirtDiskAPI::write_disk(at("disk.vhdx"), {at("1.avhdx"), {{"d", "live"}}});
        FakeVirtDiskAPI::write_disk(at("3.avhdx"), {at("2.avhdx"), {{"e", "three"}}});
        FakeVirtDiskAPI::write_disk(at("4.avhdx"), {at("disk.vhdx"), {{"f", "four"}}});
    }

    VirtDiskChainRebuild make_rebuild() const
    {
        // The arguments are the target, its direct children in the order they are rebuilt, and
        // each grandchild mapped to the child it hangs from.
        return VirtDiskChainRebuild{
            at("1.avhdx"),
            {at("2.avhdx"), at("disk.vhdx")},
            {{at("3.avhdx"), at("2.avhdx")}, {at("4.avhdx"), at("disk.vhdx")}},
            category};
    }

    Files files() const
    {
        // Keyed by name and holding the full content, so comparing two results detects a leftover
        // .tmp, .old or journal file as well as a changed disk.
        Files found;
        for (const auto& entry : fs::directory_iterator{chain_dir})
        {
            std::ifstream in{entry.path()};
            std::stringstream content;
            content << in.rdbuf();
            found[entry.path().filename().string()] = content.str();
        }
        return found;
    }

    // What a guest reads from each disk that survives the erase.
    std::map<std::string, FakeVirtDiskAPI::Blocks> views() const
    {
        std::map<std::string, FakeVirtDiskAPI::Blocks> result;
        for (const auto* name : {"2.avhdx", "disk.vhdx", "3.avhdx", "4.avhdx"})
            result[name] = FakeVirtDiskAPI::effective_blocks(at(name));
        return result;
    }

    // The erase as the snapshot code runs it: rollback armed around everything but the stash.
    static void erase(
        VirtDiskChainRebuild& rebuild, const std::function<void()>& check = [] {})
    {
        // Kept outside the try block: when the stash throws, restore_backup() is not called, so
        // the stash has to leave the chain unchanged by itself.
        rebuild.stash_snapshot_disk();
        try
        {
            rebuild.merge_children();
            rebuild.swap_in_rebuilt_children();
            rebuild.reparent_grandchildren();
            // The caller's check runs while the backups still exist, so a failure in it can be
            // rolled back like a failure in any earlier step.
            check();
        }
        catch (...)
        {
            rebuild.restore_backup();
            // Rethrows the error that stopped the erase, so the caller sees the original cause
            // after the rollback.
            throw;
        }
        // Past the rollback: an error in here would not lead to restore_backup().
        rebuild.commit();
    }

    ScopedCapturingLogger logger;
    ReplacedSingleton<VirtDiskAPI, FakeVirtDiskAPI, AsIs> api;
    // A FileOps that does the real thing unless a test says otherwise.
    testing::NiceMock<MockFileOps>& file_ops() { return **file_ops_guard; }
    void fresh_file_ops()
    {
        // Discards the old mock along with the behaviour a test gave it. References obtained from
        // file_ops() before this call are no longer valid, and hooks must be installed again.
        file_ops_guard.reset();
        file_ops_guard.emplace();
    }
    std::optional<ReplacedSingleton<FileOps, MockFileOps>> file_ops_guard;
    TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    fs::path chain_dir{dir / "chain"};
    Files original;
};

TEST_F(ChainRebuildTest, removesTheTargetAndKeepsWhatEveryDiskBelowItHolds)
{
    // Taken before the erase, because the merged files differ from the originals and only the data
    // read through the chain can be compared.
    const auto before = views();
    auto rebuild = make_rebuild();
    erase(rebuild);

    const auto after = files();
    std::vector<std::string> names;
    for (const auto& [name, content] : after)
        names.push_back(name);
    // The names come out of a std::map and are therefore sorted. The exact list also proves that
    // no journal, backup or temporary file is left.
    EXPECT_THAT(names,
                testing::ElementsAre("2.avhdx", "3.avhdx", "4.avhdx", "base.vhdx", "disk.vhdx"));
    EXPECT_EQ(views(), before);
    EXPECT_EQ(FakeVirtDiskAPI::read_disk(at("2.avhdx")).parent, at("base.vhdx"));
    EXPECT_EQ(FakeVirtDiskAPI::read_disk(at("disk.vhdx")).parent, at("base.vhdx"));
    EXPECT_EQ(FakeVirtDiskAPI::read_disk(at("3.avhdx")).parent, at("2.avhdx"));
    // The target's data goes into its children and not into its parent, so the base must remain
    // identical byte for byte.
    EXPECT_EQ(after.at("base.vhdx"), original.at("base.vhdx"));
    // Both merges precede the first re-link. Disk 3 keeps the same parent path, yet it is
    // re-linked because the file at that path has been replaced by a rebuilt one.
    EXPECT_THAT(api->changes,
                testing::ElementsAre(
                    "merge " + at("2.avhdx").string(), "merge " + at("disk.vhdx").string(),
                    "reparent " + at("3.avhdx").string() + " " + at("2.avhdx").string(),
                    "reparent " + at("4.avhdx").string() + " " + at("disk.vhdx").string()));
    // Every handle opened during the erase has been closed again; the failure test below demands
    // the same after a rollback.
    EXPECT_TRUE(api->handles.empty());
}

TEST_F(ChainRebuildTest, aTargetWithoutChildrenIsSimplyDeleted)
{
    // With no children there is nothing to merge or re-link, so the fake API must record no change
    // at all.
    VirtDiskChainRebuild rebuild{at("4.avhdx"), {}, {}, category};
    erase(rebuild);
    auto expected = original;
    expected.erase("4.avhdx");
    EXPECT_EQ(files(), expected);
    EXPECT_TRUE(api->changes.empty());
}

std::filesystem::filesystem_error fs_failure(const char* what)
{
    // The given word ends up in what(), which lets the cases below recognise their own injected
    // failure.
    return {what, std::make_error_code(std::errc::io_error)};
}

TEST_F(ChainRebuildTest, aFailureAtAnyStepPutsEveryFileAndLinkBack)
{
    struct Case
    {
        std::string name;
        // Plants one failure in the mocks before the erase starts.
        std::function<void(ChainRebuildTest&)> inject;
        // Passed to erase() as its final check; left empty by cases that fail earlier.
        std::function<void()> check;
        std::string message;
    };
    const auto rename_fails = [](std::string from, std::string to)
    {
        // The names are captured by value because the returned function runs after this call has
        // ended.
        return [from, to](ChainRebuildTest& test)
        {
            ON_CALL(test.file_ops(), rename(test.at(from), test.at(to)))
                .WillByDefault([](auto&&...) -> void { throw fs_failure("rename"); });
        };
    };
    const std::vector<Case> cases{
        {"second copy",
         [](ChainRebuildTest& test)
         {
             // The stashed target is copied back to its old name, which the children name as their
             // parent, once for each child. Failing on the second call leaves the first child's
             // work for the rollback to undo.
             ON_CALL(test.file_ops(), copy(test.at("1.avhdx.tmp"), test.at("1.avhdx"), _))
                 .WillByDefault(
                     [&test, calls = 0](const fs::path& from, const fs::path& to,
                                        fs::copy_options options) mutable
                     {
                         if (++calls == 2)
                             throw fs_failure("copy");
                         // The qualified call reaches the real copy. Calling through the mock
                         // would run this same action again.
                         test.file_ops().FileOps::copy(from, to, options);
                     });
         },
         {},
         "copy"},
        {"second merge",
         [](ChainRebuildTest& test)
         { test.api->merge_failures[test.at("disk.vhdx")] = ERROR_ACCESS_DENIED; },
         {},
         "Could not merge child disk `"},
        {"rebuilt name", rename_fails("1.avhdx", "2.avhdx.new"), {}, "rename"},
        {"backup of second child", rename_fails("disk.vhdx", "disk.vhdx.old"), {}, "rename"},
        {"rebuilt into place", rename_fails("2.avhdx.new", "2.avhdx"), {}, "rename"},
        {"second re-link",
         [](ChainRebuildTest& test)
         { test.api->reparent_failures[test.at("4.avhdx")] = ERROR_SHARING_VIOLATION; },
         {},
         "Could not reparent `"},
        {"caller's check", [](ChainRebuildTest&) {},
         [] { throw std::runtime_error{"chain check failed"}; }, "chain check failed"},
    };

    for (const auto& test_case : cases)
    {
        SCOPED_TRACE(test_case.name);
        create_chain();
        fresh_file_ops();
        api->changes.clear();
        // Must follow fresh_file_ops(), since a failure planted on the previous mock would be lost
        // with it.
        test_case.inject(*this);

        auto rebuild = make_rebuild();
        try
        {
            // An empty std::function throws when called, so a missing check is replaced by one
            // that does nothing.
            erase(
                rebuild, test_case.check ? test_case.check : [] {});
            ADD_FAILURE() << "the erase succeeded";
        }
        catch (const std::exception& e)
        {
            EXPECT_THAT(e.what(), testing::HasSubstr(test_case.message));
        }
        // Compares with the snapshot from the constructor, which still applies because
        // create_chain() writes the same chain each time.
        EXPECT_EQ(files(), original);
        EXPECT_TRUE(api->handles.empty());
    }
}

TEST_F(ChainRebuildTest, rollbackReLinksTheGrandchildrenThatWereAlreadyReLinked)
{
    // Disk 3 is re-linked before disk 4, so this failure arrives when one grandchild already
    // points at a rebuilt parent.
    api->reparent_failures[at("4.avhdx")] = ERROR_SHARING_VIOLATION;
    auto rebuild = make_rebuild();
    try
    {
        erase(rebuild);
        ADD_FAILURE() << "the erase succeeded";
    }
    catch (const VirtdiskSnapshotError& e)
    {
        // ERROR_SHARING_VIOLATION is 32, or 0x20, and arrives wrapped as the HRESULT 0x80070020.
        EXPECT_EQ(e.code(), std::error_code(hresult(0x80070020), hresult_category()));
        EXPECT_THAT(e.what(), testing::StartsWith(
                                  fmt::format("Could not reparent `{}` onto rebuilt `{}`",
                                              at("4.avhdx").string(), at("disk.vhdx").string())));
    }
    const auto relink = "reparent " + at("3.avhdx").string() + " " + at("2.avhdx").string();
    // Counted once for the erase and once for the rollback, which has to link disk 3 again after
    // the original disk 2 is back.
    EXPECT_EQ(std::count(api->changes.begin(), api->changes.end(), relink), 2);
    EXPECT_EQ(files(), original);
}

TEST_F(ChainRebuildTest, aStashThatFailsChangesNothing)
{
    ON_CALL(file_ops(), rename(at("1.avhdx"), at("1.avhdx.tmp")))
        .WillByDefault([](auto&&...) -> void { throw fs_failure("rename"); });
    auto rebuild = make_rebuild();
    // Called directly rather than through erase(), so the unchanged directory is the work of the
    // stash alone. A journal left behind would show up in the comparison.
    EXPECT_THROW(rebuild.stash_snapshot_disk(), fs::filesystem_error);
    EXPECT_EQ(files(), original);
}

TEST_F(ChainRebuildTest, aChainThatLoopsIsRefusedBeforeAnythingChanges)
{
    // 1 and 2 name each other as parent.
    FakeVirtDiskAPI::write_disk(at("1.avhdx"), {at("2.avhdx"), {{"b", "one"}}});
    // The chain was altered on purpose, so the comparison needs this snapshot instead of the one
    // called original.
    const auto looping = files();
    VirtDiskChainRebuild loop{
        at("1.avhdx"), {at("2.avhdx")}, {{at("3.avhdx"), at("2.avhdx")}}, category};
    EXPECT_THROW(loop.stash_snapshot_disk(), VirtdiskSnapshotError);
    EXPECT_EQ(files(), looping);

    // A disk to rebuild that is one of the target's own parents.
    create_chain();
    // The links on disk are sound here; the contradiction lies in the arguments, as base.vhdx is
    // named as a child although the target descends from it.
    VirtDiskChainRebuild ancestor{at("1.avhdx"), {at("base.vhdx")}, {}, category};
    try
    {
        ancestor.stash_snapshot_disk();
        ADD_FAILURE() << "stashed a target whose child is its parent";
    }
    catch (const VirtdiskSnapshotError& e)
    {
        EXPECT_THAT(e.what(), testing::StartsWith(
                                  fmt::format("The disk chain of `{}` loops back through `{}`",
                                              at("1.avhdx").string(), at("base.vhdx").string())));
    }
    EXPECT_EQ(files(), original);
}

TEST_F(ChainRebuildTest, aBackupThatCannotBeRemovedAtCommitStaysUntilTheNextStart)
{
    // Only the overload that reports through an error code is overridden, and only for this one
    // backup; other removals keep their default behaviour.
    ON_CALL(file_ops(), remove(at("2.avhdx.old"), A<std::error_code&>()))
        .WillByDefault(
            [](const fs::path&, std::error_code& error)
            {
                error = std::make_error_code(std::errc::device_or_resource_busy);
                return false;
            });
    const auto before = views();
    auto rebuild = make_rebuild();
    // Must not throw: by the time backups are removed the new chain is in use, so a stubborn
    // backup is logged and the erase still counts as done.
    erase(rebuild);
    EXPECT_TRUE(fs::exists(at("2.avhdx.old")));
    EXPECT_TRUE(
        logger->contains(logging::Level::error, category,
                         fmt::format("Failed to remove `{}`: ", at("2.avhdx.old").string())));
    EXPECT_EQ(views(), before);

    // Removes the planted failure, standing in for a later start at which the file is no longer
    // busy.
    fresh_file_ops();
    EXPECT_TRUE(VirtDiskChainRebuild::recover_interrupted_rebuilds(chain_dir, category));
    EXPECT_FALSE(fs::exists(at("2.avhdx.old")));
    EXPECT_FALSE(fs::exists(VirtDiskChainRebuild::journal_path(at("1.avhdx"))));
    EXPECT_EQ(views(), before);
}

TEST_F(ChainRebuildTest, rollbackStepsThatFailAreLoggedAndLeftForTheNextStart)
{
    // An error while looking for the backup must not be read as "there is no backup"; the rollback
    // has to log it and leave the matter open.
    ON_CALL(file_ops(), exists(at("2.avhdx.old"), A<std::error_code&>()))
        .WillByDefault(
            [](const fs::path&, std::error_code& error)
            {
                error = std::make_error_code(std::errc::permission_denied);
                return false;
            });
    ON_CALL(file_ops(), rename(at("disk.vhdx.old"), at("disk.vhdx")))
        .WillByDefault([](auto&&...) -> void { throw fs_failure("rename"); });

    auto rebuild = make_rebuild();
    // The exception that comes out is the one from the check. Failures inside the rollback are
    // only logged and do not replace it.
    EXPECT_THROW(erase(rebuild, [] { throw std::runtime_error{"check"}; }), std::runtime_error);
    EXPECT_TRUE(logger->contains(
        logging::Level::error, category,
        fmt::format("Failed to inspect backup `{}`: ", at("2.avhdx.old").string())));
    // This entry belongs to the other child, which shows that the rollback goes on after its first
    // failed step.
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "Caught an unhandled exception: filesystem error: rename"));
    // The journal has to outlive an incomplete rollback, because the recovery below works from it.
    EXPECT_TRUE(fs::exists(VirtDiskChainRebuild::journal_path(at("1.avhdx"))));

    fresh_file_ops();
    EXPECT_TRUE(VirtDiskChainRebuild::recover_interrupted_rebuilds(chain_dir, category));
    EXPECT_EQ(files(), original);
}

// Every change the erase makes to files or disks goes through `before_change` first.
void hook_changes(testing::NiceMock<MockFileOps>& mock, FakeVirtDiskAPI& api,
                  std::function<void(const std::string&)> before_change)
{
    // The actions keep a reference to the mock, so they are valid only until fresh_file_ops()
    // replaces it. Each one reports the change first and then calls the real FileOps through a
    // qualified name.
    ON_CALL(mock, copy(_, _, A<fs::copy_options>()))
        .WillByDefault(
            [&mock, before_change](const fs::path& from, const fs::path& to,
                                   fs::copy_options options)
            {
                before_change("copy " + to.filename().string());
                mock.FileOps::copy(from, to, options);
            });
    ON_CALL(mock, rename(A<const fs::path&>(), A<const fs::path&>()))
        .WillByDefault(
            [&mock, before_change](const fs::path& from, const fs::path& to)
            {
                before_change("rename " + from.filename().string() + " " + to.filename().string());
                mock.FileOps::rename(from, to);
            });
    ON_CALL(mock, remove(A<const fs::path&>(), A<std::error_code&>()))
        .WillByDefault(
            [&mock, before_change](const fs::path& path, std::error_code& error)
            {
                before_change("remove " + path.filename().string());
                return mock.FileOps::remove(path, error);
            });
    ON_CALL(mock, write_transactionally(A<const fs::path&>(), _))
        .WillByDefault(
            [&mock, before_change](const fs::path& path, QByteArrayView data)
            {
                // Labels a journal write by its phase, so that a test can find the moment at which
                // the commit begins.
                before_change("journal " + std::string{data.toByteArray().contains("committing")
                                                           ? "committing"
                                                           : "rebuilding"});
                mock.FileOps::write_transactionally(path, data);
            });
    api.before_change = [before_change] { before_change("disk"); };
}

// The process really dies before a change, at every change in turn; the next start must then
// find the chain as it was, or, once the commit has begun, as the finished erase leaves it.
TEST_F(ChainRebuildTest, aCrashBeforeAnyChangeIsRecoveredAtTheNextStart)
{
    std::vector<std::string> changes;
    hook_changes(file_ops(), *api, [&](const std::string& change) { changes.push_back(change); });
    // A complete erase that lists the changes in order and supplies the directory contents
    // expected after a commit.
    auto dry_run = make_rebuild();
    erase(dry_run);
    const auto completed = files();
    // The hook refers to the local list of changes; clearing it keeps later disk operations from
    // adding entries.
    api->before_change = nullptr;
    const auto commit_begins =
        std::find(changes.begin(), changes.end(), "journal committing") - changes.begin();
    // When no committing entry exists, the index equals the size of the list and the comparison
    // below would have no meaning.
    ASSERT_LT(commit_begins, static_cast<std::ptrdiff_t>(changes.size()));

    for (std::size_t crash_at = 0; crash_at < changes.size(); ++crash_at)
    {
        SCOPED_TRACE(changes[crash_at]);
        create_chain();
        fresh_file_ops();
        std::size_t made = 0;
        // Installed before the fork, so parent and child both carry the hook, but each process
        // counts in its own copy of made.
        hook_changes(file_ops(), *api,
                     [&](const std::string&)
                     {
                         // Exits instead of change number crash_at, leaving exactly the changes
                         // before it. With crash_at at 2, changes 0 and 1 are on disk. std::_Exit
                         // runs no destructors or catch blocks, so neither the rollback nor the
                         // fixture's cleanup can touch the files that the parent will inspect.
                         if (made++ == crash_at)
                             std::_Exit(0);
                     });

        const auto child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // Swallows exceptions so that the child cannot return into the test runner and carry
            // on with the tests there.
            try
            {
                auto rebuild = make_rebuild();
                erase(rebuild);
            }
            catch (...)
            {
            }
            std::_Exit(1); // the crash point was never reached
        }
        int status = 0;
        // The directory may be examined only once the child has ended.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Status 0 comes from the hook and 1 from a child that got past the erase, so this
        // confirms that the intended crash took place.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The parent must drop both sets of hooks before recovering, otherwise its own changes
        // would be counted and could end the test process.
        api->before_change = nullptr;
        fresh_file_ops();
        // Also expected to be true for crash_at 0, where nothing was changed and there is nothing
        // to recover.
        EXPECT_TRUE(VirtDiskChainRebuild::recover_interrupted_rebuilds(chain_dir, category));
        // The comparison is strict because a crash at commit_begins happens before the committing
        // journal is written, so that case still rolls back. From the next change on, recovery has
        // to finish the erase.
        EXPECT_EQ(files(),
                  static_cast<std::ptrdiff_t>(crash_at) > commit_begins ? completed : original);
    }
}

TEST_F(ChainRebuildTest, aJournalThatCannotBeReadIsSetAside)
{
    const auto journal = VirtDiskChainRebuild::journal_path(at("1.avhdx"));
    // Writes JSON that breaks off after the first key. The temporary stream closes at the end of
    // the statement, so the text is on disk before recovery reads it.
    std::ofstream{journal} << "{\"target\": ";
    EXPECT_FALSE(VirtDiskChainRebuild::recover_interrupted_rebuilds(chain_dir, category));
    EXPECT_FALSE(fs::exists(journal));
    // The unreadable journal is renamed rather than deleted, which keeps its content and takes it
    // out of the way of the next start.
    EXPECT_TRUE(fs::exists(journal.string() + ".corrupt"));
    EXPECT_TRUE(logger->contains(logging::Level::error, category, "cannot be read"));

    auto without_journal = files();
    // Once the renamed journal is left out, the directory must match the original: without a
    // readable journal, recovery may not touch any disk.
    without_journal.erase("1.avhdx.rebuild.corrupt");
    EXPECT_EQ(without_journal, original);
}
} // namespace
} // namespace kestrovia::test
