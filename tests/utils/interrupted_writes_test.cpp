#include "support/capturing_logger.h"
#include "support/temp_dir.h"

#include <kestrovia/utils/interrupted_writes.h>

#include <QLockFile>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kv = kestrovia;
namespace fs = std::filesystem;
using namespace testing;

namespace
{
void write_file(const fs::path& path, const std::string& content = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << content;
}

// Every regular file and link below `root`, by its path relative to it.
std::vector<std::string> entries(const fs::path& root)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator{root})
        if (!entry.is_directory() || entry.is_symlink())
            found.push_back(entry.path().lexically_relative(root).string());
    return found;
}

struct InterruptedWrites : Test
{
    kv::test::TempDir dir;
    fs::path storage = dir / "storage";
    // What our writes leave when they are cut short, in the folders where they write.
    std::vector<std::string> leftovers{
        "data/.kestroviad-vm-instances.json.0123456789abcdef.new",
        "data/hcs/vault/instances/a1/.kestroviad-instance.json.fedcba9876543210.new",
        "data/hcs/vault/instances/a1/.a1.vhdx.Ab3xYz",
        "data/hcs/vault/instances/a1/.2.avhdx.q0W9e8",
        "data/hcs/vault/instances/a1/.a1.next.avhdx.Zz0000",
        "data/hcs/vault/instances/a1/.a1.SavedState.vmrs.k3J8pQ",
        "data/hcs/vault/instances/a1/.bootquill-config.iso.0a1b2c3d.tmp",
        "cache/hcs/vault/images/noble/noble.vhdx.part",
        "cache/hcs/vault/images/noble/noble.vdi.part",
        "cache/hcs/vault/images/noble/noble.qcow2.converting",
    };
    // Names that only look alike, and what is never removed: a user's or a finished file.
    std::vector<std::string> kept{
        "data/hcs/vault/instances/a1/a1.vhdx",
        "data/hcs/vault/instances/a1/a1.SavedState.vmrs",
        "data/hcs/vault/instances/a1/1.avhdx",
        "data/hcs/vault/instances/a1/.a1.vhdx.Ab3xY",
        "data/hcs/vault/instances/a1/.a1.vhdx.Ab3xYz.old",
        "data/hcs/vault/instances/a1/a1.vhdx.Ab3xYz",
        "data/hcs/vault/instances/a1/.notes.txt.Ab3xYz",
        "data/hcs/vault/instances/a1/.bootquill-config.iso.0a1b2c3.tmp",
        "data/.kestroviad-vm-instances.json.0123456789ABCDEF.new",
        "data/.kestroviad-vm-instances.json.0123456789abcde.new",
        "data/kestroviad-vm-instances.json.0123456789abcdef.new",
        "data/notes.new",
        "cache/hcs/vault/images/noble/noble.part",
        "cache/hcs/vault/images/noble/noble.img",
    };
};
} // namespace

TEST_F(InterruptedWrites, theStartRemovesWhatOurWritesLeftAndNothingElse)
{
    for (const auto& name : leftovers)
        write_file(storage / name);
    for (const auto& name : kept)
        write_file(storage / name);
    // Neither a link with a leftover's name nor what it points to, nor a folder, is touched;
    // the look never goes through a link.
    const auto outside = dir / "outside";
    write_file(outside / ".x.vhdx.Ab3xYz");
    fs::create_symlink(outside / ".x.vhdx.Ab3xYz", storage / "data/.linked.vhdx.Ab3xYz");
    fs::create_symlink(outside, storage / "data/outside");
    fs::create_directories(storage / "data/.folder.vhdx.Ab3xYz");

    kv::test::ScopedCapturingLogger logger;
    EXPECT_EQ(kv::utils::remove_interrupted_writes(storage, "daemon"), leftovers.size());

    auto expected = kept;
    expected.insert(expected.end(), {"data/.linked.vhdx.Ab3xYz", "data/outside"});
    EXPECT_THAT(entries(storage), UnorderedElementsAreArray(expected));
    EXPECT_TRUE(fs::is_directory(storage / "data/.folder.vhdx.Ab3xYz"));
    EXPECT_TRUE(fs::exists(outside / ".x.vhdx.Ab3xYz"));
    for (const auto& name : leftovers)
        EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "daemon",
                                     "Removed " + (storage / name).string() +
                                         ", which an interrupted write left"));
}

// Where other writers may be at work (the compute service's root), only a record's temporary
// whose writer is gone goes: its lock is free, or held by a process that ended.
TEST_F(InterruptedWrites, aRecordBeingWrittenKeepsItsTemporary)
{
    const auto busy = storage / "network/.networks.json.0123456789abcdef.new";
    const auto idle = storage / "network/.endpoints.json.0123456789abcdef.new";
    const auto disk = storage / "systems/a1/.a1.vhdx.Ab3xYz";
    for (const auto& path : {busy, idle, disk})
        write_file(path);
    QLockFile writer{QString::fromStdString((storage / "network/networks.json.lock").string())};
    ASSERT_TRUE(writer.tryLock(0));

    EXPECT_EQ(kv::utils::remove_interrupted_record_writes(storage, "computecore"), 1u);
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_FALSE(fs::exists(idle));
    EXPECT_TRUE(fs::exists(disk)) << "only the start over the daemon's own storage removes it";
    EXPECT_FALSE(fs::exists(storage / "network/endpoints.json.lock"));

    writer.unlock();
    EXPECT_EQ(kv::utils::remove_interrupted_record_writes(storage, "computecore"), 1u);
    EXPECT_FALSE(fs::exists(busy));
}

TEST_F(InterruptedWrites, aMissingFolderHasNothingToRemove)
{
    EXPECT_EQ(kv::utils::remove_interrupted_writes(dir / "missing", "daemon"), 0u);
}
