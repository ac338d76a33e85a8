#include "disk_tools.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/virtdisk/linux_virtdisk_api.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace hyperv;
using namespace hyperv::virtdisk;

constexpr std::uint64_t mib = 1u << 20;

// The wrapper over the real Linux table, on disks in a folder of the test's own.
class LinuxVirtDisk : public testing::Test
{
protected:
    LinuxVirtDisk() { Singleton<VirtDiskAPI>::replace<LinuxVirtDiskAPI>(); }
    ~LinuxVirtDisk() override { Singleton<VirtDiskAPI>::reset(); }

    const VirtDiskWrapper& wrapper() { return VirtDiskWrapper::instance(); }

    OperationResult create_blank(const fs::path& path, std::uint64_t size)
    {
        return wrapper().create_virtual_disk({size, path, {}});
    }
    OperationResult create_child(const fs::path& path, const fs::path& parent)
    {
        return wrapper().create_virtual_disk({0, path, ParentPathParameters{parent}});
    }
    VirtualDiskInfo info_of(const fs::path& path)
    {
        VirtualDiskInfo info;
        EXPECT_EQ(wrapper().get_virtual_disk_info(path, info).code, S_OK);
        return info;
    }

    // Opens through the table itself, to see the codes and buffers the wrapper interprets.
    HANDLE open(const fs::path& path, VIRTUAL_DISK_ACCESS_MASK mask = VIRTUAL_DISK_ACCESS_ALL,
                DWORD expected = ERROR_SUCCESS)
    {
        VIRTUAL_STORAGE_TYPE type{};
        HANDLE handle = nullptr;
        const auto wide = to_utf16(path.string());
        EXPECT_EQ(
            VirtDiskAPI::instance().OpenVirtualDisk(&type, wide.c_str(), mask, 0, nullptr, &handle),
            expected);
        return handle;
    }

    TempDir dir;
};

TEST_F(LinuxVirtDisk, makesBlankDynamicVhdxDisks)
{
    const auto path = dir / "disk.vhdx";
    ASSERT_EQ(create_blank(path, 3 * 1024 * mib).code, S_OK);

    const auto info = image_info(path);
    EXPECT_EQ(info.at("format").as_string(), "vhdx");
    EXPECT_EQ(info.at("virtual-size").as_int64(), 3 * 1024 * mib);
    // Dynamic: the file holds metadata only until the guest writes.
    EXPECT_LT(fs::file_size(path), 64 * mib);
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    const auto reported = info_of(path);
    ASSERT_TRUE(reported.size);
    EXPECT_EQ(reported.size->virtual_size, 3 * 1024 * mib);
    EXPECT_EQ(reported.size->physical_size, fs::file_size(path));
    EXPECT_EQ(reported.size->sector_size, 512u);
    EXPECT_EQ(reported.virtual_storage_type, "vhdx");
}

// What the table refuses to create comes back as the host service's code, and leaves no file.
TEST_F(LinuxVirtDisk, refusesDisksItCannotMakeSoundly)
{
    const auto path = dir / "disk.vhdx";
    ASSERT_EQ(create_blank(path, 16 * mib).code, S_OK);
    const auto before = fs::last_write_time(path);
    EXPECT_EQ(create_blank(path, 16 * mib).code, hresult_from_win32(ERROR_FILE_EXISTS));
    EXPECT_EQ(fs::last_write_time(path), before);

    EXPECT_EQ(create_blank(dir / "odd.vhdx", 1000).code,
              hresult_from_win32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(create_blank(dir / "missing/disk.vhdx", 16 * mib).code,
              hresult_from_win32(ERROR_PATH_NOT_FOUND));
    // A name ending in ".vhd" asks the wrapper for 512 KiB blocks, which VHDX does not have.
    EXPECT_EQ(create_blank(dir / "small-blocks.vhd", 16 * mib).code,
              hresult_from_win32(ERROR_INVALID_PARAMETER));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator{dir.path()})
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, testing::ElementsAre("disk.vhdx"));
}

// A differencing disk over a VHDX base: a qcow2 file that names its parent, reported as VHDX.
TEST_F(LinuxVirtDisk, childrenOverVhdxMergeIntoTheirParent)
{
    const auto base = dir / "base.vhdx";
    const auto child = dir / "1.avhdx";
    ASSERT_EQ(create_blank(base, 64 * mib).code, S_OK);
    ASSERT_TRUE(qemu_io(base, "vhdx", false, 0x11, "0", "1M"));
    ASSERT_EQ(create_child(child, base).code, S_OK);

    EXPECT_EQ(image_info(child).at("format").as_string(), "qcow2");
    EXPECT_EQ(image_info(child).at("full-backing-filename").as_string(), base.string());
    EXPECT_EQ(info_of(child).virtual_storage_type, "vhdx");
    EXPECT_EQ(info_of(child).size->virtual_size, 64 * mib);
    EXPECT_EQ(get_virtual_disk_parent(child), base);
    EXPECT_TRUE(is_virtual_disk_child_of(child, base));
    EXPECT_EQ(get_virtual_disk_parent(base), std::nullopt);

    std::vector<fs::path> chain;
    ASSERT_EQ(wrapper().list_virtual_disk_chain(child, chain).code, S_OK);
    EXPECT_THAT(chain, testing::ElementsAre(child, base));

    ASSERT_TRUE(qemu_io(child, "qcow2", false, 0x22, "1M", "1M"));
    ASSERT_TRUE(qemu_io(base, "vhdx", true, 0, "1M", "1M"));
    ASSERT_EQ(wrapper().merge_virtual_disk_into_parent(child).code, S_OK);
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x11, "0", "1M"));
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x22, "1M", "1M"));
    // The child keeps its own data: a rollback of a chain rebuild relies on it.
    EXPECT_TRUE(qemu_io(child, "qcow2", true, 0x22, "1M", "1M"));
    EXPECT_EQ(run_tool("qemu-img", {"check", "-q", q(base)}).exit_code, 0);

    // A disk without a parent has nothing to merge into.
    EXPECT_EQ(wrapper().merge_virtual_disk_into_parent(base).code,
              static_cast<HRESULT>(ERROR_VHD_INVALID_TYPE));
}

// A merge or a copy that the file system has no room for says so, whether qemu-img words it
// after "Block job failed" or ends without words; a merge never reads as a disk in use.
TEST_F(LinuxVirtDisk, stepsThatRunOutOfRoomSayTheDiskIsFull)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file system of the test's own needs root";
    const auto folder = dir / "small";
    fs::create_directories(folder);
    SmallFileSystem small{folder, "96m"};
    const auto base = folder / "base.vhdx";
    const auto child = folder / "1.avhdx";
    ASSERT_EQ(create_blank(base, 256 * mib).code, S_OK);
    ASSERT_TRUE(qemu_io(base, "vhdx", false, 0x11, "0", "8M"));
    ASSERT_EQ(create_child(child, base).code, S_OK);
    ASSERT_TRUE(qemu_io(child, "qcow2", false, 0x22, "16M", "32M"));
    fill(folder / "filler", 4 * mib);

    const auto full = static_cast<HRESULT>(hresult_from_win32(ERROR_DISK_FULL));
    EXPECT_EQ(wrapper().merge_virtual_disk_into_parent(child).code, full);
    EXPECT_EQ(
        wrapper().create_virtual_disk({0, folder / "copy.vhdx", SourcePathParameters{child}}).code,
        full);
    EXPECT_FALSE(fs::exists(folder / "copy.vhdx"));

    // With room again the child's data reach the parent whole.
    fs::remove(folder / "filler");
    ASSERT_EQ(wrapper().merge_virtual_disk_into_parent(child).code, S_OK);
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x22, "16M", "32M"));
    EXPECT_EQ(run_tool("qemu-img", {"check", "-q", q(base)}).exit_code, 0);
}

// A child that grew beyond its parent takes the parent along when it is merged, so that what the
// guest wrote at the end of its disk is kept.
TEST_F(LinuxVirtDisk, aChildLargerThanItsParentGrowsTheParentWhenMerged)
{
    const auto base = dir / "base.vhdx";
    const auto child = dir / "child.avhdx";
    ASSERT_EQ(create_blank(base, 16 * mib).code, S_OK);
    ASSERT_EQ(create_child(child, base).code, S_OK);
    ASSERT_EQ(wrapper().resize_virtual_disk(child, 48 * mib).code, S_OK);
    ASSERT_TRUE(qemu_io(child, "qcow2", false, 0x3c, "40M", "1M"));

    ASSERT_EQ(wrapper().merge_virtual_disk_into_parent(child).code, S_OK);
    EXPECT_EQ(image_info(base).at("format").as_string(), "vhdx");
    EXPECT_EQ(image_info(base).at("virtual-size").as_int64(), 48 * mib);
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x3c, "40M", "1M"));
}

TEST_F(LinuxVirtDisk, resizesBothFormatsUpwardsOnly)
{
    const auto base = dir / "base.vhdx";
    const auto child = dir / "child.avhdx";
    ASSERT_EQ(create_blank(base, 32 * mib).code, S_OK);
    ASSERT_TRUE(qemu_io(base, "vhdx", false, 0x5a, "31M", "1M"));
    fs::permissions(base, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    ASSERT_EQ(wrapper().resize_virtual_disk(base, 96 * mib).code, S_OK);
    EXPECT_EQ(image_info(base).at("format").as_string(), "vhdx");
    EXPECT_EQ(image_info(base).at("virtual-size").as_int64(), 96 * mib);
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x5a, "31M", "1M"));
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    ASSERT_EQ(create_child(child, base).code, S_OK);
    ASSERT_EQ(wrapper().resize_virtual_disk(child, 128 * mib).code, S_OK);
    EXPECT_EQ(image_info(child).at("virtual-size").as_int64(), 128 * mib);
    EXPECT_EQ(info_of(child).size->virtual_size, 128 * mib);
    EXPECT_TRUE(qemu_io(child, "qcow2", true, 0x5a, "31M", "1M"));

    // Shrinking would cut off what the guest wrote.
    EXPECT_EQ(wrapper().resize_virtual_disk(base, 16 * mib).code,
              hresult_from_win32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(wrapper().resize_virtual_disk(child, 64 * mib).code,
              hresult_from_win32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(wrapper().resize_virtual_disk(child, 128 * mib).code, S_OK);
    // Nothing is left beside the disks.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 2);
}

// Growing a VHDX changes the disk where it stands: no copy, the guest's data where it was, the
// new space reading as zeros even where the last block of the old size held stray bytes past its
// end, and a disk that qemu-img checks clean and writes.
TEST_F(LinuxVirtDisk, growsAVhdxWhereItStands)
{
    const auto base = dir / "base.vhdx";
    ASSERT_EQ(create_blank(base, 20 * mib + 512 * 1024).code, S_OK);
    // 1 MiB blocks: the last covers 20 to 21 MiB, of which the disk uses the first half. Written
    // first, it lies at the end of the file.
    const auto table_end = fs::file_size(base);
    ASSERT_TRUE(qemu_io(base, "vhdx", false, 0x11, "20M", "512K"));
    ASSERT_EQ(fs::file_size(base), table_end + mib);
    {
        std::fstream file{base, std::ios::in | std::ios::out | std::ios::binary};
        file.seekp(static_cast<std::streamoff>(table_end + mib / 2));
        const std::string stray(mib / 2, '\x7e');
        file.write(stray.data(), static_cast<std::streamsize>(stray.size()));
    }
    struct stat before
    {
    };
    ASSERT_EQ(::stat(base.c_str(), &before), 0);

    ASSERT_EQ(wrapper().resize_virtual_disk(base, 96 * mib).code, S_OK);
    struct stat after
    {
    };
    ASSERT_EQ(::stat(base.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(image_info(base).at("format").as_string(), "vhdx");
    EXPECT_EQ(image_info(base).at("virtual-size").as_int64(), 96 * mib);
    EXPECT_EQ(info_of(base).size->virtual_size, 96 * mib);
    EXPECT_EQ(run_tool("qemu-img", {"check", "-f", "vhdx", q(base)}).exit_code, 0);
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x11, "20M", "512K"));
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0, "20992K", "75776K"));
    ASSERT_TRUE(qemu_io(base, "vhdx", false, 0x22, "95M", "1M"));
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x22, "95M", "1M"));
    EXPECT_EQ(run_tool("qemu-img", {"check", "-f", "vhdx", q(base)}).exit_code, 0);
}

// A disk that has a second name (as one has for a moment while a snapshot is taken) grows as a
// copy under its own name; the other name keeps the disk as it was.
TEST_F(LinuxVirtDisk, aVhdxWithASecondNameGrowsAsACopy)
{
    const auto base = dir / "base.vhdx";
    const auto second = dir / "second.vhdx";
    ASSERT_EQ(create_blank(base, 32 * mib).code, S_OK);
    ASSERT_TRUE(qemu_io(base, "vhdx", false, 0x33, "0", "1M"));
    fs::create_hard_link(base, second);

    ASSERT_EQ(wrapper().resize_virtual_disk(base, 64 * mib).code, S_OK);
    EXPECT_EQ(image_info(base).at("virtual-size").as_int64(), 64 * mib);
    EXPECT_EQ(image_info(second).at("virtual-size").as_int64(), 32 * mib);
    EXPECT_FALSE(fs::equivalent(base, second));
    EXPECT_TRUE(qemu_io(base, "vhdx", true, 0x33, "0", "1M"));
}

// A full copy of a chain is one standalone VHDX holding what the chain holds.
TEST_F(LinuxVirtDisk, clonesFlattenTheChain)
{
    const auto base = dir / "base.vhdx";
    const auto child = dir / "child.avhdx";
    const auto clone = dir / "clone.vhdx";
    ASSERT_EQ(create_blank(base, 32 * mib).code, S_OK);
    ASSERT_TRUE(qemu_io(base, "vhdx", false, 0x01, "0", "1M"));
    ASSERT_EQ(create_child(child, base).code, S_OK);
    ASSERT_TRUE(qemu_io(child, "qcow2", false, 0x02, "2M", "1M"));

    ASSERT_EQ(wrapper().create_virtual_disk({0, clone, SourcePathParameters{child}}).code, S_OK);
    const auto info = image_info(clone);
    EXPECT_EQ(info.at("format").as_string(), "vhdx");
    EXPECT_FALSE(info.contains("backing-filename"));
    EXPECT_TRUE(qemu_io(clone, "vhdx", true, 0x01, "0", "1M"));
    EXPECT_TRUE(qemu_io(clone, "vhdx", true, 0x02, "2M", "1M"));

    // A copy with a larger size holds the same data on a larger disk.
    const auto larger = dir / "larger.vhdx";
    ASSERT_EQ(wrapper().create_virtual_disk({64 * mib, larger, SourcePathParameters{child}}).code,
              S_OK);
    EXPECT_EQ(image_info(larger).at("virtual-size").as_int64(), 64 * mib);
    EXPECT_TRUE(qemu_io(larger, "vhdx", true, 0x02, "2M", "1M"));
}

TEST_F(LinuxVirtDisk, reparentsEvenWhenTheOldParentIsGone)
{
    const auto a = dir / "a.vhdx";
    const auto b = dir / "b.vhdx";
    const auto child = dir / "child.avhdx";
    ASSERT_EQ(create_blank(a, 16 * mib).code, S_OK);
    ASSERT_EQ(create_child(child, a).code, S_OK);
    ASSERT_EQ(wrapper().create_virtual_disk({0, b, SourcePathParameters{a}}).code, S_OK);
    fs::remove(a);

    // Without its parent the chain is broken...
    std::vector<fs::path> chain;
    EXPECT_EQ(wrapper().list_virtual_disk_chain(child, chain).code, E_FAIL);
    // ...and the child can still be pointed at another one.
    ASSERT_EQ(wrapper().reparent_virtual_disk(child, b).code, S_OK);
    EXPECT_EQ(get_virtual_disk_parent(child), b);

    // A disk cannot become its own ancestor.
    EXPECT_EQ(wrapper().reparent_virtual_disk(child, child).code,
              static_cast<HRESULT>(ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED));
    EXPECT_EQ(get_virtual_disk_parent(child), b);
}

// The parent location keeps the layout of the host service: a resolved flag at byte 8 and the
// path from byte 12; a buffer too small gets ERROR_INSUFFICIENT_BUFFER with the size needed.
TEST_F(LinuxVirtDisk, parentLocationKeepsTheBufferLayoutAndCodes)
{
    fs::create_directories(dir / "a-folder-name-long-enough-not-to-fit");
    const auto base = dir / "a-folder-name-long-enough-not-to-fit/base.vhdx";
    const auto child = dir / "child.avhdx";
    ASSERT_EQ(create_blank(base, 16 * mib).code, S_OK);
    ASSERT_EQ(create_child(child, base).code, S_OK);

    const auto& api = VirtDiskAPI::instance();
    const auto handle = open(child);
    ULONG size = 32;
    std::vector<std::uint64_t> buffer(4);
    auto* info = reinterpret_cast<GET_VIRTUAL_DISK_INFO*>(buffer.data());
    info->Version = GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
    ASSERT_EQ(api.GetVirtualDiskInformation(handle, &size, info, nullptr),
              ERROR_INSUFFICIENT_BUFFER);
    const auto expected_text = to_utf16(base.string());
    EXPECT_EQ(size, 12 + 2 * (expected_text.size() + 1));

    buffer.assign((size + 7) / 8, 0);
    info = reinterpret_cast<GET_VIRTUAL_DISK_INFO*>(buffer.data());
    info->Version = GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
    ULONG used = 0;
    ASSERT_EQ(api.GetVirtualDiskInformation(handle, &size, info, &used), ERROR_SUCCESS);
    EXPECT_EQ(used, size);
    EXPECT_EQ(info->ParentLocation.ParentResolved, 1);
    EXPECT_EQ(std::u16string{info->ParentLocation.ParentLocationBuffer}, expected_text);
    EXPECT_EQ(api.CloseHandle(handle), 1);
    EXPECT_EQ(api.CloseHandle(handle), 0);

    const auto base_handle = open(base);
    size = 32;
    buffer.assign(4, 0);
    info = reinterpret_cast<GET_VIRTUAL_DISK_INFO*>(buffer.data());
    info->Version = GET_VIRTUAL_DISK_INFO_PARENT_LOCATION;
    EXPECT_EQ(api.GetVirtualDiskInformation(base_handle, &size, info, nullptr),
              ERROR_VHD_INVALID_TYPE);
    info->Version = 99;
    EXPECT_EQ(api.GetVirtualDiskInformation(base_handle, &size, info, nullptr),
              ERROR_INVALID_PARAMETER);
    api.CloseHandle(base_handle);
    EXPECT_EQ(api.GetVirtualDiskInformation(base_handle, &size, info, nullptr),
              ERROR_INVALID_HANDLE);
}

// A disk that a running system holds (here qemu-io, which locks images as QEMU does) may be read
// but not changed, and neither may the parents it reads.
TEST_F(LinuxVirtDisk, disksInUseGiveASharingViolationToWriters)
{
    const auto base = dir / "base.vhdx";
    const auto child = dir / "child.avhdx";
    ASSERT_EQ(create_blank(base, 16 * mib).code, S_OK);
    ASSERT_EQ(create_child(child, base).code, S_OK);
    {
        const ImageHolder running{child, "qcow2"};
        EXPECT_EQ(wrapper().resize_virtual_disk(child, 32 * mib).code, E_FAIL);
        open(child, VIRTUAL_DISK_ACCESS_ALL, ERROR_SHARING_VIOLATION);
        open(base, VIRTUAL_DISK_ACCESS_ALL, ERROR_SHARING_VIOLATION);
        // The copy's source check cannot read the disk's type, so no copy is attempted.
        EXPECT_THROW(
            wrapper().create_virtual_disk({0, dir / "copy.vhdx", SourcePathParameters{child}}),
            std::runtime_error);

        const auto reader = open(child, VIRTUAL_DISK_ACCESS_GET_INFO);
        EXPECT_NE(reader, nullptr);
        VirtDiskAPI::instance().CloseHandle(reader);
    }
    EXPECT_EQ(wrapper().resize_virtual_disk(child, 32 * mib).code, S_OK);
}

TEST_F(LinuxVirtDisk, filesThatAreNoDisksDoNotOpen)
{
    std::ofstream{dir / "text.vhdx"} << "not a disk";
    open(dir / "text.vhdx", VIRTUAL_DISK_ACCESS_ALL, ERROR_VIRTDISK_NOT_VIRTUAL_DISK);
    open(dir / "missing.vhdx", VIRTUAL_DISK_ACCESS_ALL, ERROR_FILE_NOT_FOUND);

    qemu_img({"create", "-q", "-f", "qcow2", "-u", "-b", q(dir / "gone.vhdx"), "-F", "vhdx",
              q(dir / "orphan.avhdx"), "16M"});
    open(dir / "orphan.avhdx", VIRTUAL_DISK_ACCESS_ALL, ERROR_VHD_PARENT_VHD_NOT_FOUND);

    // A child whose data cluster the file no longer holds: read, it would be its parent's data.
    qemu_img({"create", "-q", "-f", "vhdx", q(dir / "base.vhdx"), "16M"});
    qemu_img({"create", "-q", "-f", "qcow2", "-b", q(dir / "base.vhdx"), "-F", "vhdx",
              q(dir / "cut.avhdx")});
    ASSERT_TRUE(qemu_io(dir / "cut.avhdx", "qcow2", false, 0x33, "0", "4096"));
    const auto cut_size = fs::file_size(dir / "cut.avhdx") - (1u << 16);
    fs::resize_file(dir / "cut.avhdx", cut_size);
    open(dir / "cut.avhdx", VIRTUAL_DISK_ACCESS_GET_INFO, ERROR_FILE_CORRUPT);
    EXPECT_EQ(fs::file_size(dir / "cut.avhdx"), cut_size);

    // The wrapper's predecessor checks see the type that the table reports.
    EXPECT_THROW(create_child(dir / "child.avhdx", dir / "text.vhdx"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "child.avhdx"));
}
} // namespace
} // namespace kestrovia::test
