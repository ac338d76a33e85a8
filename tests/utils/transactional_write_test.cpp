/*
 * Exercises write_transactionally on real temporary directories, where new content reaches its
 * target through a lock, a temporary file and a rename. The plain fixture uses the real FileOps,
 * while the mocked one replaces the singleton so that a chosen step can be made to fail. Separate
 * writer processes supply what one process cannot show: a lock left by a killed owner, and two
 * writers competing for one file. Outcomes are judged by the target's content, by the names left
 * in its directory and by the captured log.
 */
#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

#include <kestrovia/utils/file_ops.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kv = kestrovia;
namespace fs = std::filesystem;
using namespace testing;
using kv::logging::Level;

// posix_spawn takes the environment as an argument, and POSIX leaves it to the program to declare
// this variable.
extern char** environ;

namespace
{
std::string read_file(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, so a test that must tell missing from
    // empty also has to check that the file exists.
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// The order of directory entries is unspecified, so a caller that expects more than one name must
// compare without regard to order.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir})
        names.push_back(entry.path().filename().string());
    return names;
}

// A child process running the writer helper; waited for on destruction.
class Helper
{
public:
    explicit Helper(std::vector<std::string> args)
    {
        // The program's path goes first because argv[0] is also what posix_spawn executes. It must
        // be inserted before any pointers are taken, since insertion can move the strings.
        args.insert(args.begin(), KESTROVIA_TRANSACTIONAL_WRITER);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        // The argument list ends with a null pointer, as the exec family requires.
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno. If it fails, the
        // constructor throws, the destructor does not run, and there is no child to wait for.
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error{"cannot start the writer helper"};
    }
    // Reaps the child if the test left early, for example through an exception, before calling
    // wait() itself.
    ~Helper()
    {
        if (pid > 0)
            wait();
    }
    // A copy would hold the same process id, and both objects would try to reap the one child.
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The raw wait status.
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Tells the destructor that the child is already reaped. waitpid takes -1 to mean any
        // child, so wait() is for one call per object.
        pid = -1;
        return status;
    }

private:
    pid_t pid = -1;
};

class TransactionalWrite : public Test
{
protected:
    // Looks the singleton up on each call, so the same accessor yields the mock in the derived
    // fixture.
    const kv::FileOps& file_ops() const { return kv::FileOps::instance(); }

    kv::test::TempDir dir;
    kv::test::ScopedCapturingLogger logs;
};

class MockedTransactionalWrite : public TransactionalWrite
{
protected:
    // Calls without an action of their own still do the real work: tests that only set
    // expectations on some functions find the file written afterwards.
    kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> mock;
};
} // namespace

TEST_F(TransactionalWrite, createsMissingDirectoriesAndLeavesNoLockBehind)
{
    const auto target = dir / "a" / "b" / "state.json";
    file_ops().write_transactionally(text(target), "{}\n");
    EXPECT_EQ(read_file(target), "{}\n");
    EXPECT_THAT(names_in(target.parent_path()), ElementsAre("state.json"));
    EXPECT_THAT(
        logs->messages(Level::debug),
        ElementsAre(fmt::format("Saved file `{}` successfully in attempt #1", target.string())));

    // The path overload, with empty content: the earlier three bytes must be gone, yet the file
    // must remain. Since read_file cannot tell an empty file from a missing one, existence is
    // checked separately.
    file_ops().write_transactionally(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(TransactionalWrite, parentThatCannotBeCreatedIsReported)
{
    // A regular file where a directory is needed stops the path from being created even for root,
    // which a permission bit would not do.
    std::ofstream{dir / "file"} << "in the way";
    const auto target = dir / "file" / "sub" / "state.json";
    try
    {
        file_ops().write_transactionally(text(target), "x");
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(e.what(),
                  fmt::format("Could not create path '{}'", (dir / "file" / "sub").string()));
    }
    EXPECT_THAT(names_in(dir.path()), ElementsAre("file"));
}

TEST_F(MockedTransactionalWrite, commitThatFailsTwiceIsRetriedWithGrowingDelays)
{
    const auto target = dir / "state.json";
    // Counts down in the action below: 2 and 1 make the first two renames fail, and 0 lets the
    // third one through.
    int failures = 2;
    EXPECT_CALL(*mock, rename_at)
        .Times(3)
        .WillRepeatedly(
            [&](int directory, const std::string& from, const std::string& to)
            {
                // Gives the failure a definite cause, since the warning quotes a reason.
                errno = EBUSY;
                // The qualified name calls the real function directly. An unqualified call would
                // come back into this mock and count as another rename.
                return failures-- > 0 ? false : mock->FileOps::rename_at(directory, from, to);
            });

    file_ops().write_transactionally(text(target), "new");

    EXPECT_EQ(read_file(target), "new");
    const auto warnings = logs->messages(Level::warning);
    ASSERT_EQ(warnings.size(), 2u);
    const std::regex pattern{
        "Failed to write `(.*)` in attempt #(\\d) \\(reason: .*\\), will retry "
        "after (\\d+) ms delay\\."};
    // Warning i belongs to attempt i + 1. The base delay doubles from 10 to 20 ms and up to 25 ms
    // may be added, so the first delay lies in 10 to 35 and the second in 20 to 45.
    for (int i = 0; i < 2; ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(warnings[i], match, pattern)) << warnings[i];
        EXPECT_EQ(match[1], target.string());
        EXPECT_EQ(match[2], std::to_string(i + 1));
        const int base = 10 << i;
        EXPECT_THAT(std::stoi(match[3]), AllOf(Ge(base), Le(base + 25)));
    }
    EXPECT_THAT(
        logs->messages(Level::debug),
        ElementsAre(fmt::format("Saved file `{}` successfully in attempt #3", target.string())));
}

TEST_F(MockedTransactionalWrite, commitThatAlwaysFailsEndsAfterTenAttemptsKeepingOldContent)
{
    const auto target = dir / "state.json";
    std::ofstream{target} << "old";
    // Exactly ten calls: both an attempt fewer and an attempt more fail the test.
    EXPECT_CALL(*mock, rename_at).Times(10).WillRepeatedly(Return(false));

    try
    {
        file_ops().write_transactionally(text(target), "new");
        FAIL() << "a failed commit was reported as success";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(e.what(), "Could not commit transactional file; filename: " + target.string());
    }
    // The new content would replace the old only through the rename, so the target is untouched.
    EXPECT_EQ(read_file(target), "old");
    // Nine, not ten: a warning announces a retry, and the tenth failure is thrown instead.
    EXPECT_EQ(logs->messages(Level::warning).size(), 9u);
    EXPECT_THAT(logs->messages(Level::debug), IsEmpty());
    // Neither the lock file nor a temporary file is left.
    EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json"));
}

TEST_F(MockedTransactionalWrite, failuresBeforeTheCommitAreNotRetried)
{
    const auto target = dir / "state.json";
    std::ofstream{target} << "old";
    struct Case
    {
        // Sets the expectation for one case. It is a function because it has to run inside the
        // loop, after the expectations of the previous case have been cleared.
        std::function<void()> fail;
        std::string message;
    };
    // The cases follow the order of the steps: lock, open, write, sync. WillOnce also forbids a
    // second call, so a retry of the failed step would fail the test. An<int>() picks the write
    // overload whose first argument is an int.
    const std::vector<Case> cases{
        {[&] { EXPECT_CALL(*mock, try_lock).WillOnce(Return(false)); },
         "Could not acquire lock for '" + target.string() + "'"},
        {[&] { EXPECT_CALL(*mock, open_at).WillOnce(Return(-1)); },
         "Could not open transactional file for writing; filename: " + target.string()},
        {[&] { EXPECT_CALL(*mock, write(An<int>(), _, _)).WillOnce(Return(-1)); },
         "Could not write to transactional file; filename: " + target.string() + "; error: "},
        {[&] { EXPECT_CALL(*mock, sync).WillOnce(Return(false)); },
         "Could not write to transactional file; filename: " + target.string() + "; error: "},
    };
    for (const auto& [fail, message] : cases)
    {
        fail();
        // A failure in an earlier step must never reach the rename, which is what would replace
        // the old content.
        EXPECT_CALL(*mock, rename_at).Times(0);
        try
        {
            file_ops().write_transactionally(text(target), "new");
            ADD_FAILURE() << "no error for: " << message;
        }
        catch (const std::runtime_error& e)
        {
            // Only the start is compared, because the write and sync messages go on with an error
            // text that depends on the system.
            EXPECT_THAT(e.what(), StartsWith(message));
        }
        // Checks this case's expectations now and removes them, so that the next case does not
        // inherit its failing step or its ban on renaming. Default actions stay in place.
        Mock::VerifyAndClearExpectations(&*mock);
        EXPECT_EQ(read_file(target), "old");
        EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json"));
    }
}

TEST_F(MockedTransactionalWrite, takesTheLockWithTenSecondStaleTimeAndTimeout)
{
    const auto target = dir / "state.json";
    const std::chrono::milliseconds ten_seconds{10000};
    // These expectations check arguments without setting an action, so the calls go on to do their
    // work and the write completes. The same ten seconds must be given both as stale time and as
    // timeout.
    EXPECT_CALL(*mock, set_stale_lock_time(_, ten_seconds));
    EXPECT_CALL(*mock, try_lock(_, ten_seconds));
    EXPECT_CALL(*mock, mkpath(_, QString{"."}));

    file_ops().write_transactionally(target, "x");
    EXPECT_EQ(read_file(target), "x");
}

TEST_F(TransactionalWrite, lockLeftByACrashedWriterDoesNotBlockTheNext)
{
    const auto target = dir / "state.json";
    // The helper dies by SIGKILL while it holds the lock, so none of its own cleanup can run.
    // wait() returns once it is dead, before the next write starts.
    const int status = Helper{{"hold-lock", target.string()}}.wait();
    // These two assertions prove the setup: without a killed owner and a lock file left behind,
    // the write below would succeed and show nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(fs::exists(dir / "state.json.lock"));

    const auto start = std::chrono::steady_clock::now();
    file_ops().write_transactionally(text(target), "after the crash");
    // Ten seconds is both the lock timeout and the stale time, so finishing sooner means that the
    // abandoned lock was recognised and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{10});
    EXPECT_EQ(read_file(target), "after the crash");
    EXPECT_FALSE(fs::exists(dir / "state.json.lock"));
}

TEST_F(TransactionalWrite, concurrentWriterProcessesNeverLeaveATornOrEmptyFile)
{
    const auto target = dir / "state.json";
    // 256 KiB takes many blocks, which gives a reader a real chance to see a partial file if the
    // content were ever written in place.
    constexpr std::size_t size = 256 * 1024;
    // The file has to exist before the reader starts, because a missing file reads as empty and
    // would be counted as bad.
    file_ops().write_transactionally(text(target), std::string(size, 'o'));

    std::atomic<bool> done{false};
    // This list and the counter are touched only by the reader thread until join(), so they need
    // no lock; the flag is read and written by two threads at once and is atomic.
    std::vector<std::string> bad;
    int reads = 0;
    std::thread reader{[&]
                       {
                           while (!done)
                           {
                               const auto content = read_file(target);
                               ++reads;
                               // Whole means the full size and one repeated letter, so a mix of
                               // two writers' content is caught too. The size is compared first
                               // because front() must not be called on an empty string.
                               const bool whole =
                                   content.size() == size &&
                                   content.find_first_not_of(content.front()) == std::string::npos;
                               if (!whole)
                                   bad.push_back(content.substr(0, 16) + "... (" +
                                                 std::to_string(content.size()) + ")");
                           }
                       }};
    int status_a = 0, status_b = 0;
    {
        // Both children are started before either is waited for, so that their writes overlap.
        Helper a{{"write", target.string(), "a", "100", std::to_string(size)}};
        Helper b{{"write", target.string(), "b", "100", std::to_string(size)}};
        status_a = a.wait();
        status_b = b.wait();
    }
    // Set only after both writers have ended, so the reader covers the whole contest.
    done = true;
    reader.join();

    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0);
    EXPECT_THAT(bad, IsEmpty()) << "after " << reads << " reads";
    // Without a single read, the empty list of bad contents would prove nothing.
    EXPECT_GT(reads, 0);
    const auto last = read_file(target);
    EXPECT_EQ(last.size(), size);
    // Either writer may come last, but the initial letter 'o' must be gone.
    EXPECT_THAT(std::string(1, last.front()), AnyOf("a", "b"));
    EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json"));
}

// A link where the file should be, pointing at a file or at nothing, is refused and logged: what
// it points to stays as it was (or does not come to exist), and so does the link.
TEST_F(TransactionalWrite, neverWritesThroughALink)
{
    const auto outside = dir / "outside";
    std::ofstream{outside} << "not ours";
    const auto target = dir / "state.json";
    struct Case
    {
        const char* what;
        fs::path points_to;
    };
    for (const auto& [what, points_to] :
         {Case{"a link to a file", outside}, Case{"a dangling link", dir / "nowhere"}})
    {
        SCOPED_TRACE(what);
        // Removes the link itself, not what it points to. In the first round there is nothing to
        // remove, which is no error.
        fs::remove(target);
        fs::create_symlink(points_to, target);
        EXPECT_THROW(file_ops().write_transactionally(text(target), "new"), std::runtime_error);
        // is_symlink looks at the link without following it, so this would fail if a rename had
        // put a regular file in its place.
        EXPECT_TRUE(fs::is_symlink(target));
        EXPECT_EQ(read_file(outside), "not ours");
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_TRUE(logs->contains(Level::error, "FileOps",
                                   "Refusing to write `" + target.string() +
                                       "`: it is not a regular file but a symbolic link"));
    }
    // Nor through a link in place of the folder that holds it.
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "linked");
    EXPECT_THROW(file_ops().write_transactionally(dir / "linked" / "state.json", "new"),
                 std::runtime_error);
    // Looks in the real folder, where a write that followed the link would have landed.
    EXPECT_FALSE(fs::exists(dir / "real" / "state.json"));
}

// A new file is its owner's alone from the moment it exists; a file that exists keeps its mode.
TEST_F(TransactionalWrite, aNewFileIsOwnerOnlyAndAnExistingOneKeepsItsMode)
{
    const auto fresh = dir / "fresh.json";
    file_ops().write_transactionally(fresh, "{}");
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const auto shared = dir / "shared.pem";
    std::ofstream{shared} << "old";
    // The mode is set explicitly because the one that ofstream gives a new file depends on the
    // umask. It becomes 0644, which differs from the 0600 of a fresh file, so a lost mode would be
    // noticed.
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    file_ops().write_transactionally(shared, "new");
    EXPECT_EQ(read_file(shared), "new");
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
}

// A write into a full file system names that as its cause, with the file system, and leaves the
// file as it was: whether nothing at all fits (not even the lock) or the lock fits and the
// content does not.
TEST(FullFileSystem, aWriteNamesTheFileSystemThatHasNoSpaceLeft)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file system of the test's own needs root";
    kv::test::TempDir dir;
    // Declared after the temporary directory and so destroyed before it: the file system is gone
    // by the time the directory is removed.
    const kv::test::SmallFileSystem small{dir.path(), "1m"};
    const auto target = dir / "state.json";
    std::ofstream{target} << "old";

    // With no room, even the lock cannot be written. With 8192 bytes the lock fits, but the 256
    // KiB of content do not.
    for (const std::size_t room : {std::size_t{0}, std::size_t{8192}})
    {
        SCOPED_TRACE(room);
        // Filled to the last block, then a block or two freed again.
        kv::test::fill(dir / "filler", room);
        try
        {
            kv::FileOps::instance().write_transactionally(target, QByteArray(256 * 1024, 'n'));
            ADD_FAILURE() << "a write into a full file system was taken for written";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_THAT(e.what(), HasSubstr(target.string()));
            EXPECT_THAT(e.what(), HasSubstr("no space left on " + dir.path().string()));
            // In the round without room it is the lock that fails, yet the message must give the
            // full file system as the cause.
            EXPECT_THAT(e.what(), Not(HasSubstr("Could not acquire lock")));
        }
        EXPECT_EQ(read_file(target), "old");
        EXPECT_THAT(names_in(dir.path()), UnorderedElementsAre("state.json", "filler"));
    }
}

TEST(FullFileSystem, theReasonOfAWriteFailureNamesTheFileSystem)
{
    kv::test::TempDir dir;
    const std::string prefix = "no space left on ";
    // The second path has parents that do not exist, so the folder named in the reason has to be
    // one further up. The prefix check below accepts any leading part of the path.
    for (const auto& path : {dir / "x", dir / "missing" / "deeper" / "x"})
        for (const int error : {ENOSPC, EDQUOT})
        {
            const auto reason = kv::write_failure_reason(path, error);
            ASSERT_THAT(reason, StartsWith(prefix + "/"));
            // The folder named holds the file.
            EXPECT_THAT(path.string(), StartsWith(reason.substr(prefix.size())));
        }
    // Other errors get the system's own text. Zero means that no cause is known, and it must not
    // be put through strerror, which would describe it as a success.
    EXPECT_EQ(kv::write_failure_reason(dir / "x", EACCES), std::strerror(EACCES));
    EXPECT_EQ(kv::write_failure_reason(dir / "x", 0), "unknown error");
}
