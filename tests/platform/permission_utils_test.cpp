/*
 * Checks that restrict_permissions hands a path, and everything below it if it is a directory, to
 * the daemon's account with owner-only permissions. One test works on a real tree and compares
 * owners and modes afterwards. The others replace Platform, and partly FileOps, to pin the
 * arguments of each call and the message with which a failure ends the run.
 */
#include "mocks/mock_file_ops.h"
#include "mocks/mock_platform.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/permission_utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using kestrovia::PermissionUtils;
using kestrovia::platform::Platform;
using kestrovia::test::MockPlatform;
using kestrovia::test::ReplacedSingleton;
using ScratchDir = kestrovia::test::TempDir;
using namespace testing;

namespace
{
// Uses lstat so that a symbolic link is described itself and not its target. A failed call is
// recorded as a test failure, and the zeroed struct is returned.
struct stat lstat_of(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Giving a file to uid 1234 needs the right to change owners, such as root's. chmod follows links
// and would alter the target, so links are skipped. A failed ASSERT leaves only this helper, not
// the calling test.
void make_foreign(const fs::path& path, mode_t mode)
{
    ASSERT_EQ(::lchown(path.c_str(), 1234, 1234), 0);
    if (!fs::is_symlink(path))
    {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
}

const PermissionUtils& permission_utils()
{
    return PermissionUtils::instance();
}
} // namespace

TEST(PermissionUtils, aTreeBecomesTheDaemonsAndPrivateButNotWhatItLinksTo)
{
    ScratchDir dir;
    const auto root = dir / "storage";
    fs::create_directories(root / "a" / "b");
    std::ofstream{root / "a" / "b" / "deep"};
    std::ofstream{root / "top"};
    std::ofstream{dir / "outside"};
    fs::create_symlink(dir / "outside", root / "link-to-file");
    fs::create_directory(dir / "outside-dir");
    fs::create_directory_symlink(dir / "outside-dir", root / "link-to-dir");
    // Reachable from root only through link-to-dir, so it would change if the walk followed
    // directory links.
    std::ofstream{dir / "outside-dir" / "inner"};

    // The files outside get the same foreign owner and open mode as the tree, so any change to
    // them would be visible later.
    for (const auto& path :
         {root, root / "a", root / "a" / "b", root / "a" / "b" / "deep", root / "top",
          dir / "outside", dir / "outside-dir", dir / "outside-dir" / "inner"})
        make_foreign(path, 0777);

    permission_utils().restrict_permissions(root);

    for (const auto& path :
         {root, root / "a", root / "a" / "b", root / "a" / "b" / "deep", root / "top"})
    {
        EXPECT_EQ(lstat_of(path).st_uid, geteuid()) << path;
        // Files and directories alike end at 0700. The mask drops the file type but keeps the
        // setuid, setgid and sticky bits, which must be clear too.
        EXPECT_EQ(lstat_of(path).st_mode & 07777, 0700u) << path;
    }
    EXPECT_EQ(lstat_of(root / "link-to-file").st_uid, geteuid());
    for (const auto& path : {dir / "outside", dir / "outside-dir", dir / "outside-dir" / "inner"})
    {
        // Still the values from make_foreign: the links were re-owned without touching what they
        // point to.
        EXPECT_EQ(lstat_of(path).st_uid, 1234u) << path;
        EXPECT_EQ(lstat_of(path).st_mode & 07777, 0777u) << path;
    }
}

TEST(PermissionUtils, theTopIsChangedWithoutInheritanceAndEntriesWithIt)
{
    ScratchDir dir;
    fs::create_directories(dir / "tree" / "sub");
    std::ofstream{dir / "tree" / "sub" / "file"};
    std::ofstream{dir / "plain"};
    // From here no real owner or mode changes; FileOps is still the real one, so the tree is
    // actually walked.
    ReplacedSingleton<Platform, MockPlatform> platform;

    // The last argument is false for the path passed in and true for the entries found below it.
    EXPECT_CALL(*platform, set_permissions(dir / "tree", fs::perms::owner_all, false));
    EXPECT_CALL(*platform, set_permissions(dir / "tree" / "sub", fs::perms::owner_all, true));
    EXPECT_CALL(*platform,
                set_permissions(dir / "tree" / "sub" / "file", fs::perms::owner_all, true));
    // Once each for tree, sub and file.
    EXPECT_CALL(*platform, take_ownership).Times(3);
    permission_utils().restrict_permissions(dir / "tree");

    // Replaced only now, because the first half needs the real directory walk. A plain file must
    // not start one at all.
    ReplacedSingleton<kestrovia::FileOps, kestrovia::test::MockFileOps> file_ops;
    EXPECT_CALL(*file_ops, recursive_dir_iterator).Times(0);
    EXPECT_CALL(*platform, set_permissions(dir / "plain", fs::perms::owner_all, false));
    EXPECT_CALL(*platform, take_ownership(dir / "plain"));
    permission_utils().restrict_permissions(dir / "plain");
}

TEST(PermissionUtils, failuresStopWithTheirMessage)
{
    ScratchDir dir;
    const auto missing = dir / "missing";
    ReplacedSingleton<Platform, MockPlatform> platform;
    // A missing path is refused before anything is re-owned.
    EXPECT_CALL(*platform, take_ownership).Times(0);
    EXPECT_THAT([&] { permission_utils().restrict_permissions(missing); },
                ThrowsMessage<std::runtime_error>(
                    "Cannot handle permissions for nonexistent file '" + missing.string() + "'"));

    fs::create_directories(dir / "tree" / "sub");
    // gmock tries the newest expectation first, so this one overrides the one above. It allows a
    // single call: the run ends at the top and never reaches sub.
    EXPECT_CALL(*platform, take_ownership).WillOnce(Return(false));
    EXPECT_THAT([&] { permission_utils().restrict_permissions(dir / "tree"); },
                ThrowsMessage<std::runtime_error>("Cannot set owner for '" +
                                                  (dir / "tree").string() + "'"));

    EXPECT_CALL(*platform, take_ownership).WillRepeatedly(Return(true));
    EXPECT_CALL(*platform, set_permissions(dir / "tree", _, false)).WillOnce(Return(true));
    // The top succeeds and the entry below it fails, so the message has to name sub and not the
    // path that was passed in.
    EXPECT_CALL(*platform, set_permissions(dir / "tree" / "sub", _, true)).WillOnce(Return(false));
    EXPECT_THAT([&] { permission_utils().restrict_permissions(dir / "tree"); },
                ThrowsMessage<std::runtime_error>("Cannot set permissions for '" +
                                                  (dir / "tree" / "sub").string() + "'"));

    ReplacedSingleton<kestrovia::FileOps, kestrovia::test::MockFileOps> file_ops;
    // Newer than the two expectations above, which are used up, so it answers every further call.
    EXPECT_CALL(*platform, set_permissions).WillRepeatedly(Return(true));
    // Two ways to get no iterator: with an error code set, which must surface as a system_error,
    // and without one, which gives the plain "Cannot iterate" message.
    EXPECT_CALL(*file_ops, recursive_dir_iterator)
        .WillOnce(
            [](const fs::path&, std::error_code& err)
            {
                err = std::make_error_code(std::errc::permission_denied);
                return nullptr;
            })
        .WillOnce(Return(ByMove(std::unique_ptr<kestrovia::RecursiveDirIterator>{})));
    // Caught by hand because the error code is checked as well as the text. system_error appends
    // its own description to the message, so only the beginning is compared.
    try
    {
        permission_utils().restrict_permissions(dir / "tree");
        ADD_FAILURE() << "no system error";
    }
    catch (const std::system_error& e)
    {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
        EXPECT_THAT(e.what(), StartsWith("System error occurred while handling permissions for '" +
                                         (dir / "tree").string() + "'"));
    }
    EXPECT_THAT([&] { permission_utils().restrict_permissions(dir / "tree"); },
                ThrowsMessage<std::runtime_error>("Cannot iterate over directory '" +
                                                  (dir / "tree").string() + "'"));
}
