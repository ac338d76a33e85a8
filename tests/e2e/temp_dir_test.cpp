// A test's temporary folder goes whole when the test ends, also while file systems that the test
// mounted in it (a small one under a daemon's storage, and one more inside that) are still held.
#include "support/file_text.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using kestrovia::test::SmallFileSystem;
using kestrovia::test::TempDir;

TEST(TempDirRemoval, goesWholeWithFileSystemsStillMountedInIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    std::optional<TempDir> dir{std::in_place};
    const auto folder = dir->path();
    std::optional<SmallFileSystem> storage{std::in_place, folder / "storage", "4m"};
    std::optional<SmallFileSystem> cache{std::in_place, folder / "storage" / "cache", "4m"};
    kestrovia::test::write_text(folder / "storage" / "record", "kept by the daemon\n");
    kestrovia::test::write_text(folder / "storage" / "cache" / "image", "an image\n");
    fs::create_directories(folder / "daemon-home");

    dir.reset();
    EXPECT_FALSE(fs::exists(folder));

    cache.reset();
    storage.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
} // namespace
