/*
 * Exercises the file facade against real files, then through a mock that takes the singleton's
 * place. The tests that touch the disk each build their entries in a temporary folder of their
 * own, call the facade and compare the result with what the standard library or the system
 * reports. The facade is fetched anew for each call, so a test that has put a mock in its place
 * reaches the mock by the same route. The last tests check the mock itself: that it passes calls
 * on to the real functions, and how it treats calls nobody expected.
 */
#include "mocks/mock_file_ops.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv = kestrovia;
namespace fs = std::filesystem;
using namespace testing;

namespace
{
void write_file(const fs::path& path, const std::string& content)
{
    // The stream is a temporary that closes at the end of this statement, so the content can be
    // read as soon as the function returns. Binary mode keeps every byte as given.
    std::ofstream{path, std::ios::binary} << content;
}

std::vector<std::string> listing(kv::DirIterator& iter)
{
    std::vector<std::string> names;
    // Uses the iterator up: a second listing needs a new one. The names keep the order in which
    // the iterator gave them, which the tests of the dot entries rely on.
    while (iter.hasNext())
        names.push_back(iter.next().path().filename().string());
    return names;
}

const kv::FileOps& file_ops()
{
    return kv::FileOps::instance();
}
} // namespace

TEST(FileOps, tryReadFileTellsMissingFromEmptyAndReadsWholeContent)
{
    kv::test::TempDir dir;
    write_file(dir / "empty", "");
    // The length is given because a plain literal would end at its NUL: 3 + 1 + 5 characters, the
    // NUL and 10 more make 20.
    write_file(dir / "full", std::string("two\nlines\0with a nul", 20));

    EXPECT_EQ(file_ops().try_read_file(dir / "missing"), std::nullopt);
    // An optional that holds an empty string differs from nullopt, so an empty file is not taken
    // for a missing one.
    EXPECT_EQ(file_ops().try_read_file(dir / "empty"), std::optional<std::string>{""});
    EXPECT_EQ(file_ops().try_read_file(dir / "full"), std::string("two\nlines\0with a nul", 20));
}

TEST(FileOps, tryReadFileThrowsWhenExistenceCannotBeDetermined)
{
    kv::test::TempDir dir;
    const auto loop = dir / "loop";
    // The link points to itself, so whatever has to follow it fails with too many levels of links.
    fs::create_symlink(loop, loop);
    // The loop is a parent here, not the entry itself. The system cannot even look at the last
    // component, so the file can be called neither missing nor damaged, and an error is the only
    // answer left.
    const auto below_loop = loop / "state.json";

    try
    {
        file_ops().try_read_file(below_loop);
        FAIL() << "no error for a path through a symbolic-link loop";
    }
    catch (const fs::filesystem_error& e)
    {
        const auto code = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(e.code(), code);
        EXPECT_THAT(e.what(), HasSubstr(fmt::format("error reading file {}: {}",
                                                    below_loop.string(), code.message())));
    }
    // The failed read must not have moved the link aside.
    EXPECT_TRUE(fs::is_symlink(loop));
}

// Whatever stands where a state file should be and is not a regular file is never read: it is
// kept aside as "<file>.corrupt" (the entry itself, never what a link points to), and the file
// counts as missing, so that its reader starts afresh.
TEST(FileOps, tryReadFileKeepsAsideWhatIsNotARegularFile)
{
    kv::test::TempDir dir;
    write_file(dir / "elsewhere", "not the state file's");
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> entries{
        {"folder",
         [](const fs::path& path)
         {
             fs::create_directory(path);
             write_file(path / "inside", "kept with its folder");
         }},
        {"dangling link", [](const fs::path& path) { fs::create_symlink("/nonexistent/x", path); }},
        {"link to a file",
         [&](const fs::path& path) { fs::create_symlink(dir / "elsewhere", path); }},
        {"link to itself", [](const fs::path& path) { fs::create_symlink(path, path); }},
        {"pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"socket",
         [](const fs::path& path)
         {
             // Binding a local socket creates its entry in the file system, and that entry stays
             // after the descriptor is closed. An ASSERT in here leaves only the lambda, not the
             // test.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_NE(fd, -1);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         }},
    };
    for (const auto& [what, make] : entries)
    {
        SCOPED_TRACE(what);
        const auto path = dir / (what + ".json");
        make(path);
        // symlink_status looks at the entry without following it, so the links report their own
        // type even where their target does not exist.
        const auto before = fs::symlink_status(path).type();
        // A second damaged version is kept beside the first.
        write_file(dir / (what + ".json.corrupt"), "an earlier one");

        // The read gives nothing and leaves nothing at the path. As "<name>.json.corrupt" is
        // already taken, the entry must turn up under the same name with ".1" added, still of the
        // type it had before.
        EXPECT_EQ(file_ops().try_read_file(path), std::nullopt);
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::not_found);
        EXPECT_EQ(fs::symlink_status(dir / (what + ".json.corrupt.1")).type(), before);
    }
    // The folder was moved whole, so the file inside is found under the new name.
    EXPECT_EQ(file_ops().try_read_file(dir / "folder.json.corrupt.1" / "inside"),
              "kept with its folder");
    // Setting the link aside left its target where it was, with its content.
    EXPECT_EQ(file_ops().try_read_file(dir / "elsewhere"), "not the state file's");
}

TEST(FileOps, removeExtensionDropsOnlyTheLastExtension)
{
    // A leading dot starts a name and not an extension, so ".hidden" and ".." stay whole, while
    // "archive.tar.gz" loses just ".gz".
    const std::vector<std::pair<fs::path, fs::path>> cases{
        {"/images/disk.img", "/images/disk"},
        {"d/archive.tar.gz", "d/archive.tar"},
        {"d/.hidden", "d/.hidden"},
        {"plain", "plain"},
        {"d/..", "d/.."},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(file_ops().remove_extension(path), expected) << path;
}

TEST(FileOps, dirIteratorYieldsDotAndDotDotFirst)
{
    kv::test::TempDir dir;
    write_file(dir / "a", "1");
    write_file(dir / "b", "2");

    std::error_code err;
    auto iter = file_ops().dir_iterator(dir.path(), err);
    ASSERT_FALSE(err);
    auto names = listing(*iter);
    // Two dot entries and two files. The system promises no order for the files, so only the first
    // two places are compared in order.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_THAT(std::vector(names.begin(), names.begin() + 2), ElementsAre(".", ".."));
    EXPECT_THAT(std::vector(names.begin() + 2, names.end()), UnorderedElementsAre("a", "b"));

    // An empty folder still lists its two dot entries; the same variables are used again, so the
    // error code must come back clear.
    fs::create_directory(dir / "empty");
    iter = file_ops().dir_iterator(dir / "empty", err);
    ASSERT_FALSE(err);
    EXPECT_THAT(listing(*iter), ElementsAre(".", ".."));
}

TEST(FileOps, dirIteratorOverMissingDirectoryReportsErrorAndListsDotsOnly)
{
    kv::test::TempDir dir;
    std::error_code err;
    // The error comes back through the argument, and the iterator can be used all the same: it
    // gives the two dot entries, under the path of the folder that does not exist, and then ends.
    auto iter = file_ops().dir_iterator(dir / "missing", err);
    EXPECT_EQ(err, std::make_error_code(std::errc::no_such_file_or_directory));

    std::vector<fs::path> paths;
    while (iter->hasNext())
        paths.push_back(iter->next().path());
    EXPECT_THAT(paths, ElementsAre(dir / "missing" / ".", dir / "missing" / ".."));
}

TEST(FileOps, recursiveDirIteratorDescendsIntoSubdirectories)
{
    kv::test::TempDir dir;
    fs::create_directories(dir / "sub" / "deeper");
    write_file(dir / "top", "");
    write_file(dir / "sub" / "deeper" / "leaf", "");

    std::error_code err;
    auto iter = file_ops().recursive_dir_iterator(dir.path(), err);
    ASSERT_FALSE(err);
    std::vector<fs::path> seen;
    while (iter->hasNext())
    {
        // The entry is used up before the next call to next(), so nothing here depends on how long
        // it stays valid.
        const auto& entry = iter->next();
        seen.push_back(fs::relative(entry.path(), dir.path()));
        // Of the four entries just "top" and "leaf" are regular files; "sub" and "sub/deeper" are
        // folders. No dot entries are expected here, unlike with the plain iterator.
        EXPECT_EQ(entry.is_regular_file(),
                  seen.back().filename() == "leaf" || seen.back().filename() == "top");
    }
    EXPECT_THAT(seen, UnorderedElementsAre("top", "sub", "sub/deeper", "sub/deeper/leaf"));
}

TEST(FileOps, openFdOwnsItsDescriptor)
{
    kv::test::TempDir dir;
    // A failed open still returns an object that can be dereferenced; the failure shows as a
    // descriptor of -1.
    EXPECT_EQ(file_ops().open_fd(dir / "missing" / "x", O_RDONLY, 0)->fd, -1);

    // Kept outside the block so that the number can still be asked about once its owner is gone.
    int fd = -1;
    {
        auto named = file_ops().open_fd(dir / "new", O_WRONLY | O_CREAT, 0600);
        fd = named->fd;
        ASSERT_NE(fd, -1);
        EXPECT_EQ(named->path, dir / "new");
        EXPECT_EQ(file_ops().write(fd, "abc", 3), 3);
        // Not inherited by the child programs started while it is open.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // The owner closed the descriptor at the end of the block, so the system no longer knows the
    // number. Nothing may open a descriptor between the block and this line, or the number could
    // be in use again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(file_ops().try_read_file(dir / "new"), "abc");
}

TEST(FileOps, throwingFormsNameTheirOperationAndPath)
{
    kv::test::TempDir dir;
    const auto missing = dir / "missing";
    const auto loop = dir / "loop";
    fs::create_symlink(loop, loop);
    // Each name is the one expected in the message, which need not be that of the method called:
    // is_symlink reports "symlink_status", and assign reports "directory_entry::refresh". The
    // calls on the loop fail because they follow the link.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"rename", [&] { file_ops().rename(missing, dir / "other"); }},
        {"copy", [&] { file_ops().copy(missing, dir / "other", fs::copy_options::none); }},
        {"status", [&] { file_ops().status(loop); }},
        {"exists", [&] { file_ops().exists(loop); }},
        {"symlink_status", [&] { file_ops().is_symlink(dir / "loop" / "x"); }},
        {"directory_entry::file_size",
         [&] { kv::DirectoryEntry{fs::directory_entry{dir.path()}}.file_size(); }},
        {"directory_entry::refresh", [&] { kv::DirectoryEntry{}.assign(loop / "x"); }},
    };
    for (const auto& [name, call] : cases)
    {
        try
        {
            call();
            // Records the failure and goes on, so that one call that does not throw does not hide
            // the cases after it.
            ADD_FAILURE() << name << " did not throw";
        }
        catch (const fs::filesystem_error& e)
        {
            EXPECT_THAT(e.what(), HasSubstr(name + ":"));
            EXPECT_THAT(e.what(), HasSubstr(dir.path().string()));
        }
    }
}

TEST(FileOps, replacedFacadeSeesTheCallsOfTryReadFile)
{
    kv::test::TempDir dir;
    write_file(dir / "state.json", "{}");
    kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> mock;
    const auto path = dir / "state.json";
    // No action is given, so the mock's default runs and the real file is read. Without a count
    // each of the first two calls must come exactly once, while the number of reads is left open.
    // A<int>() picks the overload of read that takes a descriptor.
    EXPECT_CALL(*mock, symlink_status(path, _));
    EXPECT_CALL(*mock, open_fd(path, _, _));
    EXPECT_CALL(*mock, read(A<int>(), _, _)).Times(AtLeast(1));

    EXPECT_EQ(kv::FileOps::instance().try_read_file(path), "{}");
}

TEST(FileOps, mockForwardsToTheRealFacadeByDefault)
{
    kv::test::TempDir dir;
    write_file(dir / "f", "content");
    kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> mock;
    // Only this call is expected. Opening and reading are not, yet they must still do their real
    // work for the content to arrive.
    EXPECT_CALL(*mock, symlink_status(_, _));

    EXPECT_EQ(kv::FileOps::instance().try_read_file(dir / "f"), "content");
    EXPECT_EQ(&kv::FileOps::instance(), &*mock);
}

// The mocks' NiceMock and StrictMock are made in the mocks' own sources, not by gmock's templates:
// they must still be as lenient and as strict as gmock's, and keep the mock's defaults.
TEST(FileOps, mockWrappersKeepTheirStrictnessAndDefaults)
{
    kv::test::TempDir dir;
    write_file(dir / "f", "content");

    using StrictFileOps =
        kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps, StrictMock>;
    // Passes only if the block gives exactly one failure with this text, so exists must still
    // answer true: a second failure would break the check. The alias above keeps the commas of the
    // template arguments out of the macro, which would take them for separators of its own.
    EXPECT_NONFATAL_FAILURE(
        {
            StrictFileOps strict;
            EXPECT_TRUE(kv::FileOps::instance().exists(dir / "f"));
        },
        "Uninteresting mock function call");

    // gmock prints its warnings to standard output. The mock lives in an inner block, so it is
    // gone before the captured text is fetched, and fetching it ends the capture so that the next
    // one can start.
    testing::internal::CaptureStdout();
    {
        kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> nice;
        EXPECT_TRUE(kv::FileOps::instance().exists(dir / "f"));
        EXPECT_FALSE(kv::FileOps::instance().exists(dir / "missing"));
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(), Not(HasSubstr("Uninteresting")));

    // The capture can tell: gmock's own naggy wrapper warns on the same call.
    testing::internal::CaptureStdout();
    {
        // Without this counterpart the check above would also pass if the capture caught nothing
        // at all.
        kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps, NaggyMock> naggy;
        kv::FileOps::instance().exists(dir / "f");
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Uninteresting mock function call"));
}
