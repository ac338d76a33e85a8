/*
 * Checks VirtDiskWrapper by swapping the VirtDiskAPI singleton beneath it and comparing result
 * codes, messages, log lines and the system calls made. The first fixture installs a strict mock:
 * a test scripts the expected calls and their answers, then calls the wrapper, and an unscripted
 * call fails the test. The second fixture installs a fake that works over disk files written to a
 * temporary directory, which suits walks through several parents. Expectations have to be in place
 * before the wrapper call that uses them, and handle closing is checked on success and failure
 * paths alike.
 */
#include "mocks/fake_virtdisk_api.h"
#include "mocks/mock_virtdisk_api.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"
#include "wide_text_matchers.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kestrovia::test
{
namespace
{
using namespace hyperv;
using namespace hyperv::virtdisk;
using testing::_;
using testing::InSequence;
using testing::IsNull;
using testing::Return;

// The log checks pass this category along with the text, so it has to equal the one the wrapper
// logs under.
constexpr auto category = "HyperV-VirtDisk-Wrapper";
// The mock answers the calls, so these handles are just compared and never used as real ones. They
// differ so that a CloseHandle expectation can tell the predecessor's handle from that of the
// created disk.
const auto disk_handle = reinterpret_cast<HANDLE>(0xd15c);
const auto source_handle = reinterpret_cast<HANDLE>(0x50c);

// With both the device and the vendor unknown, Windows works out the disk format from the file
// itself. Opening therefore does not depend on the file extension.
MATCHER(DetectsTheFormat, "")
{
    return arg->DeviceId == VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN &&
           arg->VendorId == VIRTUAL_STORAGE_TYPE_VENDOR_UNKNOWN;
}

class VirtDiskWrapperTest : public testing::Test
{
protected:
    const VirtDiskWrapper& wrapper() const { return VirtDiskWrapper::instance(); }

    // Scripts one successful open that hands out the given handle. The matching CloseHandle is
    // left to the test, because its place in the order differs from case to case.
    void expect_open(const std::string& path, VIRTUAL_DISK_ACCESS_MASK mask,
                     OPEN_VIRTUAL_DISK_FLAG flags, HANDLE handle = disk_handle)
    {
        EXPECT_CALL(*api, OpenVirtualDisk(DetectsTheFormat(), WideTextIs(path), mask, flags, _, _))
            .WillOnce(
                [this, handle](auto, auto, auto, auto, POPEN_VIRTUAL_DISK_PARAMETERS params,
                               PHANDLE out)
                {
                    // The structure is copied because the pointer belongs to the caller and need
                    // not outlive the call. A later open overwrites the copy, so the field
                    // describes the latest open scripted here, and a null pointer empties it.
                    open_parameters = params ? std::optional{*params} : std::nullopt;
                    *out = handle;
                    return ERROR_SUCCESS;
                });
    }

    // The two information queries of get_virtual_disk_info on an open handle.
    void expect_info(HANDLE handle, ULONG device_id, DWORD storage_code = ERROR_SUCCESS)
    {
        // The two answers are used up in order: the first query must ask for the sizes and the
        // second for the storage type. A third query on the handle would fail the test.
        EXPECT_CALL(*api, GetVirtualDiskInformation(handle, _, _, IsNull()))
            .WillOnce(
                [](HANDLE, PULONG size, PGET_VIRTUAL_DISK_INFO info, PULONG)
                {
                    // 32 is the size of the fixed structure: a 4-byte version, 4 bytes of padding
                    // and a 24-byte union, whose size variant holds two 8-byte and two 4-byte
                    // numbers.
                    EXPECT_EQ(*size, 32u);
                    EXPECT_EQ(info->Version, GET_VIRTUAL_DISK_INFO_SIZE);
                    // The fields are virtual size 10 GiB, physical size 3 MiB, block size 1 MiB
                    // and sector size 512 bytes. The values all differ, so a mix-up of fields
                    // would show in the comparison.
                    info->Size = {10ull << 30, 3ull << 20, 1u << 20, 512};
                    return ERROR_SUCCESS;
                })
            .WillOnce(
                [device_id, storage_code](HANDLE, PULONG size, PGET_VIRTUAL_DISK_INFO info, PULONG)
                {
                    EXPECT_EQ(*size, 32u);
                    EXPECT_EQ(info->Version, GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE);
                    info->VirtualStorageType = {device_id, {}};
                    // The type is filled in even when this code is an error, which lets a test
                    // prove that the wrapper goes by the code and not by what the buffer happens
                    // to hold.
                    return storage_code;
                });
    }

    // A predecessor has to exist on the real file system, since the wrapper checks for it before
    // it opens anything. The content does not matter, because the mock does not read it.
    std::filesystem::path existing_file(const std::string& name)
    {
        const auto path = dir / name;
        std::ofstream{path} << "disk";
        return path;
    }

    ScopedCapturingLogger logger;
    // StrictMock turns a call without an expectation into a failure. Tests that expect no creation
    // or no closing rely on this and simply script no such call.
    ReplacedSingleton<VirtDiskAPI, MockVirtDiskAPI, testing::StrictMock> api;
    TempDir dir;
    // Filled by expect_open. It stays empty until a scripted open has run, so tests assert that it
    // has a value before they dereference it.
    std::optional<OPEN_VIRTUAL_DISK_PARAMETERS> open_parameters;
};

// The extension picks the block size and nothing else: `.vhd` gets 0x80000 (512 KiB), while
// `.vhdx` gets 0x100000 (1 MiB). The comparison is case-sensitive, so `.VHD` also gets 1 MiB. The
// device type is VHDX in all three cases.
TEST_F(VirtDiskWrapperTest, createsBlankVhdxDisksWithTheBlockSizeOfTheirName)
{
    const struct
    {
        std::string name;
        ULONG block_size;
    } cases[] = {{"disk.vhd", 0x80000}, {"disk.VHD", 0x100000}, {"disk.vhdx", 0x100000}};
    for (const auto& [name, block_size] : cases)
    {
        const auto path = (dir / name).string();
        InSequence sequence;
        EXPECT_CALL(*api, CreateVirtualDisk(_, WideTextIs(path), VIRTUAL_DISK_ACCESS_NONE, IsNull(),
                                            CREATE_VIRTUAL_DISK_FLAG_NONE, 0u, _, IsNull(), _))
            .WillOnce(
                [block_size](PVIRTUAL_STORAGE_TYPE type, auto, auto, auto, auto, auto,
                             PCREATE_VIRTUAL_DISK_PARAMETERS params, auto, PHANDLE out)
                {
                    EXPECT_EQ(type->DeviceId, VIRTUAL_STORAGE_TYPE_DEVICE_VHDX);
                    EXPECT_EQ(type->VendorId, VIRTUAL_STORAGE_TYPE_VENDOR_UNKNOWN);
                    EXPECT_EQ(params->Version, CREATE_VIRTUAL_DISK_VERSION_2);
                    EXPECT_EQ(params->Version2.MaximumSize, 5ull << 30);
                    EXPECT_EQ(params->Version2.BlockSizeInBytes, block_size);
                    // Null parent and source paths are what make the disk blank; a clone sets the
                    // source path and a differencing disk sets the parent path.
                    EXPECT_THAT(params->Version2.ParentPath, IsNull());
                    EXPECT_THAT(params->Version2.SourcePath, IsNull());
                    *out = disk_handle;
                    return ERROR_SUCCESS;
                });
        // The wrapper has no use for the handle after creation and has to close it, or the new
        // file would stay open.
        EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));

        const auto result = wrapper().create_virtual_disk({5ull << 30, path, {}});
        EXPECT_EQ(result.code, S_OK) << name;
    }
}

// The type found by the information query has to travel into the creation parameters. Running the
// test with both VHD and VHDX shows that it is passed on and not assumed.
TEST_F(VirtDiskWrapperTest, clonesADiskWithTheSourceTypeItReports)
{
    const auto source = existing_file("source.vhdx");
    const auto target = (dir / "clone.vhdx").string();
    for (const ULONG device_id :
         {VIRTUAL_STORAGE_TYPE_DEVICE_VHD, VIRTUAL_STORAGE_TYPE_DEVICE_VHDX})
    {
        // The sequence requires the source to be opened, queried and closed before creation
        // starts. It lives inside the loop body, so each device type gets an ordered set of its
        // own.
        InSequence sequence;
        expect_open(source.string(), VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE,
                    source_handle);
        expect_info(source_handle, device_id);
        EXPECT_CALL(*api, CloseHandle(source_handle)).WillOnce(Return(1));
        EXPECT_CALL(*api,
                    CreateVirtualDisk(_, WideTextIs(target), VIRTUAL_DISK_ACCESS_NONE, IsNull(),
                                      CREATE_VIRTUAL_DISK_FLAG_PREVENT_WRITES_TO_SOURCE_DISK, 0u, _,
                                      IsNull(), _))
            .WillOnce(
                [&, device_id](auto, auto, auto, auto, auto, auto,
                               PCREATE_VIRTUAL_DISK_PARAMETERS params, auto, PHANDLE out)
                {
                    EXPECT_EQ(narrow(params->Version2.SourcePath), source.string());
                    EXPECT_EQ(params->Version2.SourceVirtualStorageType.DeviceId, device_id);
                    // The size comes from the request: 7 GiB, not the 10 GiB that expect_info
                    // reports for the source.
                    EXPECT_EQ(params->Version2.MaximumSize, 7ull << 30);
                    EXPECT_THAT(params->Version2.ParentPath, IsNull());
                    *out = disk_handle;
                    return ERROR_SUCCESS;
                });
        EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));

        EXPECT_EQ(
            wrapper().create_virtual_disk({7ull << 30, target, SourcePathParameters{source}}).code,
            S_OK);
    }
}

// Unlike a clone, a child does not pass on the type its parent reports: the parent answers VHD
// here, yet the child declares VHDX. The parent is still opened and queried first, because an
// unsupported type is refused.
TEST_F(VirtDiskWrapperTest, aDifferencingChildIsDeclaredOverAVhdxParentAndTakesItsSize)
{
    const auto parent = existing_file("base.vhd");
    const auto child = (dir / "1.avhdx").string();
    InSequence sequence;
    expect_open(parent.string(), VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE,
                source_handle);
    expect_info(source_handle, VIRTUAL_STORAGE_TYPE_DEVICE_VHD);
    EXPECT_CALL(*api, CloseHandle(source_handle)).WillOnce(Return(1));
    EXPECT_CALL(*api, CreateVirtualDisk(_, WideTextIs(child), _, _,
                                        CREATE_VIRTUAL_DISK_FLAG_PREVENT_WRITES_TO_SOURCE_DISK, _,
                                        _, _, _))
        .WillOnce(
            [&](auto, auto, auto, auto, auto, auto, PCREATE_VIRTUAL_DISK_PARAMETERS params, auto,
                PHANDLE out)
            {
                EXPECT_EQ(narrow(params->Version2.ParentPath), parent.string());
                EXPECT_EQ(params->Version2.ParentVirtualStorageType.DeviceId,
                          VIRTUAL_STORAGE_TYPE_DEVICE_VHDX);
                // The requested 9 GiB is dropped. A maximum size of zero lets the differencing
                // disk inherit the size of its parent.
                EXPECT_EQ(params->Version2.MaximumSize, 0u);
                *out = disk_handle;
                return ERROR_SUCCESS;
            });
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));

    EXPECT_EQ(wrapper().create_virtual_disk({9ull << 30, child, ParentPathParameters{parent}}).code,
              S_OK);
}

// No CreateVirtualDisk call is scripted anywhere in this test, so the strict mock would report one
// if a refusal came too late.
TEST_F(VirtDiskWrapperTest, refusesPredecessorsItCannotUseBeforeCreatingAnything)
{
    const auto source = existing_file("source.vhdx");
    // Each call adds a fresh open, two queries and a close, which the next message_of uses up.
    // Google Mock tries the newest expectations first, so the spent sets of earlier cases do not
    // get in the way.
    const auto expect_type = [&](ULONG device_id, DWORD storage_code = ERROR_SUCCESS)
    {
        expect_open(source.string(), VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE);
        expect_info(disk_handle, device_id, storage_code);
        EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    };
    // Turns the exception into its text so that the cases can compare exact messages. A call that
    // returns normally gives "no error", which matches none of them.
    const auto message_of = [&](const std::filesystem::path& predecessor)
    {
        try
        {
            (void)wrapper().create_virtual_disk(
                {1, dir / "new.vhdx", SourcePathParameters{predecessor}});
        }
        catch (const std::runtime_error& e)
        {
            return std::string{e.what()};
        }
        return std::string{"no error"};
    };

    // Nothing is scripted for this case, so it also proves that a missing file is refused before
    // any system call.
    const auto missing = dir / "missing.vhdx";
    EXPECT_EQ(message_of(missing),
              fmt::format("Predecessor VHDX file `{}` does not exist!", missing.string()));
    // ISO and VHDSET are recognised types that cannot serve as a predecessor. An unknown type is a
    // separate case with its own message, which names the file.
    expect_type(VIRTUAL_STORAGE_TYPE_DEVICE_ISO);
    EXPECT_EQ(message_of(source), "Unsupported predecessor disk type");
    expect_type(VIRTUAL_STORAGE_TYPE_DEVICE_VHDSET);
    EXPECT_EQ(message_of(source), "Unsupported predecessor disk type");
    expect_type(VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN);
    EXPECT_EQ(message_of(source),
              fmt::format("Unable to determine predecessor disk's (`{}`) type!", source.string()));
    // The mock stores VHDX, an acceptable type, but returns an error with it. The refusal shows
    // that the stored type is ignored when the query fails.
    expect_type(VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, ERROR_ACCESS_DENIED);
    EXPECT_EQ(message_of(source),
              fmt::format("Failed to retrieve the predecessor disk type for `{}`, error code: "
                          "0x0: The operation completed successfully.",
                          source.string()));

    // An empty path is rejected by the constructor, before a request can be built from it.
    EXPECT_THROW(SourcePathParameters{""}, std::invalid_argument);
    EXPECT_THROW(ParentPathParameters{""}, std::invalid_argument);
}

// A system error becomes an HRESULT by adding it to 0x80070000: access denied is 5, giving
// 0x80070005, and a sharing violation is 32 (0x20), giving 0x80070020. The message joins the name
// of the failed call, the system's description and that number.
TEST_F(VirtDiskWrapperTest, systemFailuresBecomeHresultsWithContextAndDescription)
{
    // No CloseHandle is scripted, because a failed creation yields no handle to close.
    EXPECT_CALL(*api, CreateVirtualDisk(_, _, _, _, _, _, _, _, _))
        .WillOnce(Return(ERROR_ACCESS_DENIED));
    const auto created = wrapper().create_virtual_disk({1, dir / "x.vhdx", {}});
    EXPECT_EQ(created.code, E_ACCESSDENIED);
    EXPECT_EQ(created.message, u"CreateVirtualDisk failed : Access is denied. (0x80070005)");
    // The caller reports the failure; the wrapper's line is a warning, which a client that
    // asked for no more than errors does not see beside the report.
    EXPECT_TRUE(logger->contains(logging::Level::warning, category,
                                 "create_virtual_disk(...) > CreateVirtualDisk failed with 5!"));

    // From here on the calls are ordered across the resize and the merge. In both, the handle must
    // still be closed after the operation on it has failed.
    InSequence sequence;
    expect_open("/d/disk.vhdx", VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE);
    EXPECT_CALL(*api, ResizeVirtualDisk(disk_handle, RESIZE_VIRTUAL_DISK_FLAG_NONE, _, IsNull()))
        .WillOnce(
            [](auto, auto, PRESIZE_VIRTUAL_DISK_PARAMETERS params, auto)
            {
                EXPECT_EQ(params->Version, RESIZE_VIRTUAL_DISK_VERSION_1);
                EXPECT_EQ(params->Version1.NewSize, 20ull << 30);
                return ERROR_SHARING_VIOLATION;
            });
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    const auto resized = wrapper().resize_virtual_disk("/d/disk.vhdx", 20ull << 30);
    EXPECT_EQ(resized.code, hresult(0x80070020));
    EXPECT_EQ(resized.message,
              u"ResizeVirtualDisk failed : The process cannot access the file because it is "
              u"being used by another process. (0x80070020)");

    // A merge asks for the rights to do metadata operations and read information instead of full
    // access, so the mask differs from that of the resize above.
    expect_open("/d/1.avhdx", VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_GET_INFO,
                OPEN_VIRTUAL_DISK_FLAG_NONE);
    EXPECT_CALL(*api, MergeVirtualDisk(disk_handle, MERGE_VIRTUAL_DISK_FLAG_NONE, _, IsNull()))
        .WillOnce(
            [](auto, auto, PMERGE_VIRTUAL_DISK_PARAMETERS params, auto)
            {
                EXPECT_EQ(params->Version, MERGE_VIRTUAL_DISK_VERSION_1);
                EXPECT_EQ(params->Version1.MergeDepth, 1u);
                return ERROR_ACCESS_DENIED;
            });
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    const auto merged = wrapper().merge_virtual_disk_into_parent("/d/1.avhdx");
    EXPECT_EQ(merged.code, E_ACCESSDENIED);
    EXPECT_EQ(merged.message, u"MergeVirtualDisk failed : Access is denied. (0x80070005)");
    // By now the field holds the parameters of the merge's open, which replaced those of the
    // resize.
    ASSERT_TRUE(open_parameters);
    EXPECT_EQ(open_parameters->Version, OPEN_VIRTUAL_DISK_VERSION_1);
    // Merging writes the child's data into its parent, so two levels of the chain must be opened
    // for writing: the child and the parent. The merge depth of 1 above then folds just the one
    // level.
    EXPECT_EQ(open_parameters->Version1.RWDepth, 2u);
    // The merge failure is logged with the system's words, not the number.
    EXPECT_TRUE(logger->contains(
        logging::Level::warning, category,
        "merge_virtual_disk_into_parent(...) > MergeVirtualDisk failed with Access is denied.!"));
}

TEST_F(VirtDiskWrapperTest, reparentOpensTheChildAloneAndSetsTheNewParent)
{
    InSequence sequence;
    // Without parents, the child opens even if its recorded parent is gone or wrong, which is the
    // state reparenting has to repair. The access mask is NONE because Windows requires that with
    // version 2 open parameters.
    expect_open("/d/3.avhdx", VIRTUAL_DISK_ACCESS_NONE, OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS);
    EXPECT_CALL(*api, SetVirtualDiskInformation(disk_handle, _))
        .WillOnce(
            [](auto, PSET_VIRTUAL_DISK_INFO info)
            {
                EXPECT_EQ(info->Version, SET_VIRTUAL_DISK_INFO_PARENT_PATH_WITH_DEPTH);
                // Depth counts from the opened disk, which is itself level 1, so the new parent is
                // recorded in the child and not in one of its ancestors.
                EXPECT_EQ(info->ParentPathWithDepthInfo.ChildDepth, 1u);
                EXPECT_EQ(narrow(info->ParentPathWithDepthInfo.ParentFilePath), "/d/2.avhdx");
                return ERROR_SUCCESS;
            });
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    EXPECT_EQ(wrapper().reparent_virtual_disk("/d/3.avhdx", "/d/2.avhdx").code, S_OK);
    ASSERT_TRUE(open_parameters);
    EXPECT_EQ(open_parameters->Version, OPEN_VIRTUAL_DISK_VERSION_2);
    // Both flags have to be false, since an information-only or read-only handle could not store
    // the new parent path.
    EXPECT_FALSE(open_parameters->Version2.GetInfoOnly);
    EXPECT_FALSE(open_parameters->Version2.ReadOnly);

    // A failed open gives the caller the general E_FAIL and a fixed message. The system's own
    // code, 2 for a file not found, appears in the log alone. With no handle obtained, no close is
    // expected.
    EXPECT_CALL(*api, OpenVirtualDisk(_, _, _, _, _, _)).WillOnce(Return(ERROR_FILE_NOT_FOUND));
    const auto result = wrapper().reparent_virtual_disk("/d/gone.avhdx", "/d/2.avhdx");
    EXPECT_EQ(result.code, E_FAIL);
    EXPECT_EQ(result.message, u"open_virtual_disk failed!");
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "open_virtual_disk(...) > OpenVirtualDisk failed with: system:2"));
}

// A failed size query does not end the work: the size stays empty, a warning is logged, the type
// is still read and the result is S_OK. Callers therefore have to check each optional field and
// not just the code.
TEST_F(VirtDiskWrapperTest, infoKeepsWhatItCouldReadAndLeavesTheRest)
{
    expect_open("/d/disk.vhdx", VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE);
    EXPECT_CALL(*api, GetVirtualDiskInformation(disk_handle, _, _, _))
        .WillOnce(Return(ERROR_INVALID_PARAMETER))
        .WillOnce(
            [](auto, auto, PGET_VIRTUAL_DISK_INFO info, auto)
            {
                info->VirtualStorageType = {VIRTUAL_STORAGE_TYPE_DEVICE_ISO, {}};
                return ERROR_SUCCESS;
            });
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    VirtualDiskInfo info;
    EXPECT_EQ(wrapper().get_virtual_disk_info("/d/disk.vhdx", info).code, S_OK);
    EXPECT_FALSE(info.size);
    EXPECT_EQ(info.virtual_storage_type, "iso");
    // The 1 in the text is the numeric value of GET_VIRTUAL_DISK_INFO_SIZE, the query that failed.
    EXPECT_TRUE(logger->contains(logging::Level::warning, category,
                                 "get_virtual_disk_info(...) > failed to get 1"));

    expect_open("/d/disk.vhdx", VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE);
    // 7 is not one of the known device types, so it is reported as "unknown" rather than as an
    // error.
    expect_info(disk_handle, 7);
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    VirtualDiskInfo full;
    EXPECT_EQ(wrapper().get_virtual_disk_info("/d/disk.vhdx", full).code, S_OK);
    EXPECT_EQ(full.size, (VirtualDiskSizeInfo{10ull << 30, 3ull << 20, 1u << 20, 512}));
    EXPECT_EQ(full.virtual_storage_type, "unknown");

    EXPECT_CALL(*api, OpenVirtualDisk(_, _, _, _, _, _)).WillOnce(Return(ERROR_FILE_NOT_FOUND));
    // Preset values show that a failed open leaves the caller's structure as it was.
    VirtualDiskInfo untouched{VirtualDiskSizeInfo{1, 2, 3, 4}, "vhd"};
    EXPECT_EQ(wrapper().get_virtual_disk_info("/d/none.vhdx", untouched).code, E_FAIL);
    EXPECT_EQ(untouched.virtual_storage_type, "vhd");
}

TEST_F(VirtDiskWrapperTest, chainReadingStopsAtAParentLocationItCannotUse)
{
    // Builds a mock action that answers a parent query. The returned lambda captures by value
    // because it runs later, when this outer call has already ended.
    const auto answer_parent = [](BOOL resolved, std::u16string location)
    {
        return [resolved, location](HANDLE, PULONG size, PGET_VIRTUAL_DISK_INFO info, PULONG)
        {
            info->ParentLocation.ParentResolved = resolved;
            // Fill every byte after the offset, so that a missing terminator stays missing.
            auto* text = info->ParentLocation.ParentLocationBuffer;
            // The text starts at byte 12, after the version, its padding and the 4-byte resolved
            // flag, and a character takes 2 bytes. A 32-byte buffer thus has room for (32 - 12) /
            // 2 = 10 characters.
            const auto room = (*size - 12) / 2;
            for (std::size_t i = 0; i < room; ++i)
                text[i] = i < location.size() ? location[i] : (location.empty() ? u'x' : u'\0');
            return ERROR_SUCCESS;
        };
    };

    InSequence sequence;
    expect_open("/d/2.avhdx", VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE);
    // An unresolved parent is an error whatever the text says. This path has exactly 10 characters
    // and fills a 32-byte buffer without a terminator, yet the result is the resolution failure,
    // so the flag is checked before the text.
    EXPECT_CALL(*api, GetVirtualDiskInformation(disk_handle, _, _, _))
        .WillOnce(answer_parent(0, u"/d/1.avhdx"));
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    std::vector<std::filesystem::path> chain;
    const auto unresolved = wrapper().list_virtual_disk_chain("/d/2.avhdx", chain);
    EXPECT_EQ(unresolved.code, E_FAIL);
    EXPECT_EQ(unresolved.message, u"Parent virtual disk path resolution failed!");
    // The disk itself is added before its parent is read, so it remains in the list after the
    // failure.
    EXPECT_THAT(chain, testing::ElementsAre("/d/2.avhdx"));

    // An empty location makes the action fill the buffer with `x`. The length check is bounded by
    // the buffer size, so it reports E_INVALIDARG instead of reading on past the end.
    expect_open("/d/2.avhdx", VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE);
    EXPECT_CALL(*api, GetVirtualDiskInformation(disk_handle, _, _, _))
        .WillOnce(answer_parent(1, u""));
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    const auto unterminated = wrapper().list_virtual_disk_chain("/d/2.avhdx", chain);
    EXPECT_EQ(unterminated.code, E_INVALIDARG);
    EXPECT_THAT(platform::to_narrow(unterminated.message),
                testing::StartsWith("StringCbLengthW failed : "));

    expect_open("/d/2.avhdx", VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE);
    EXPECT_CALL(*api, GetVirtualDiskInformation(disk_handle, _, _, _))
        .WillOnce(Return(ERROR_ACCESS_DENIED));
    EXPECT_CALL(*api, CloseHandle(disk_handle)).WillOnce(Return(1));
    const auto denied = wrapper().list_virtual_disk_chain("/d/2.avhdx", chain);
    EXPECT_EQ(denied.code, E_ACCESSDENIED);
    EXPECT_EQ(denied.message, u"GetVirtualDiskInformation failed : Access is denied. (0x80070005)");
}

// Chains over real files of the fake disk table.
class VirtDiskChainTest : public testing::Test
{
protected:
    // Writes a disk file that records its parent as a full path inside the test directory. The
    // parent need not exist yet, which is how the loop test can make two disks point at each
    // other.
    std::filesystem::path disk(const std::string& name, std::optional<std::string> parent)
    {
        const auto path = dir / name;
        FakeVirtDiskAPI::write_disk(
            path, {parent ? std::optional{dir / *parent} : std::nullopt, {{name, name}}});
        return path;
    }

    ScopedCapturingLogger logger;
    // Beyond serving the disk files, the fake keeps the open handles, the opened paths and the
    // buffer sizes of information queries. The tests read these to see what the wrapper did.
    ReplacedSingleton<VirtDiskAPI, FakeVirtDiskAPI, AsIs> api;
    TempDir dir;
};

TEST_F(VirtDiskChainTest, listsTheDiskThenItsParentsAndClosesEveryHandle)
{
    const auto base = disk("base.vhdx", std::nullopt);
    const auto one = disk("1.avhdx", "base.vhdx");
    const auto two = disk("2.avhdx", "1.avhdx");

    // The existing entry shows that the walk appends to the caller's list and does not clear it.
    // The logged chain prints the whole list, so it includes that entry too.
    std::vector<std::filesystem::path> chain{"kept"};
    EXPECT_EQ(VirtDiskWrapper::instance().list_virtual_disk_chain(two, chain).code, S_OK);
    EXPECT_THAT(chain, testing::ElementsAre("kept", two, one, base));
    EXPECT_TRUE(api->handles.empty());
    EXPECT_TRUE(logger->contains(logging::Level::debug, category,
                                 fmt::format("final chain: kept | --> | {} | --> | {} | --> | {}",
                                             two.string(), one.string(), base.string())));

    // A disk without a parent is a chain of one, and the log line then has no arrows.
    std::vector<std::filesystem::path> single;
    EXPECT_EQ(VirtDiskWrapper::instance().list_virtual_disk_chain(base, single).code, S_OK);
    EXPECT_THAT(single, testing::ElementsAre(base));
    EXPECT_TRUE(logger->contains(fmt::format("final chain: {}", base.string())));
}

TEST_F(VirtDiskChainTest, aLimitStopsBeforeOpeningTheNextParent)
{
    const auto base = disk("base.vhdx", std::nullopt);
    const auto one = disk("1.avhdx", "base.vhdx");
    const auto two = disk("2.avhdx", "1.avhdx");

    std::vector<std::filesystem::path> chain;
    // The limit counts the starting disk, so 2 means the disk and one parent. The base is neither
    // listed nor opened, although `1.avhdx` names it.
    EXPECT_EQ(VirtDiskWrapper::instance().list_virtual_disk_chain(two, chain, 2).code, S_OK);
    EXPECT_THAT(chain, testing::ElementsAre(two, one));
    EXPECT_THAT(api->opened, testing::Not(testing::Contains(base)));
}

TEST_F(VirtDiskChainTest, aLongParentPathIsReadWithTheSizeTheSystemAsksFor)
{
    const std::string long_name = std::string(40, 'p') + ".vhdx";
    disk(long_name, std::nullopt);
    const auto child = disk("c.avhdx", long_name);
    std::vector<std::filesystem::path> chain;
    EXPECT_EQ(VirtDiskWrapper::instance().list_virtual_disk_chain(child, chain).code, S_OK);
    EXPECT_THAT(chain, testing::ElementsAre(child, dir / long_name));
    // The size is the 12-byte offset plus 2 bytes for each character and the terminator. With a
    // 20-character directory, the full path is 20 + 1 + 45 = 66 characters, giving 12 + 67 * 2 =
    // 146 bytes.
    const auto needed = 12 + ((dir / long_name).string().size() + 1) * 2;
    // The first query uses the fixed 32 bytes, the second repeats it with the size asked for, and
    // the third starts again at 32 for the parent, which has no parent of its own.
    EXPECT_THAT(api->info_buffer_sizes, testing::ElementsAre(32u, needed, 32u));

    // A parent path that fits the first buffer is read from it; with a limit of one entry the
    // parent itself is never opened.
    const auto child_of_short = dir / "short.avhdx";
    // `/tmp` needs 12 + (4 + 1) * 2 = 22 bytes, which fits into 32, so no second query follows.
    FakeVirtDiskAPI::write_disk(child_of_short, {std::filesystem::path{"/tmp"}, {}});
    api->info_buffer_sizes.clear();
    std::vector<std::filesystem::path> short_chain;
    EXPECT_EQ(
        VirtDiskWrapper::instance().list_virtual_disk_chain(child_of_short, short_chain, 1).code,
        S_OK);
    EXPECT_THAT(short_chain, testing::ElementsAre(child_of_short));
    EXPECT_THAT(api->info_buffer_sizes, testing::ElementsAre(32u));
}

// Without loop detection the walk would not end, as each disk names another that exists. Starting
// from `a` it can list `a` and `b` before it meets `a` again; a disk that names itself stops after
// one entry.
TEST_F(VirtDiskChainTest, aParentChainThatLoopsIsAnError)
{
    const auto a = disk("a.avhdx", "b.avhdx");
    const auto b = disk("b.avhdx", "a.avhdx");
    const auto self = disk("self.avhdx", "self.avhdx");

    for (const auto& start : {a, self})
    {
        std::vector<std::filesystem::path> chain;
        const auto result = VirtDiskWrapper::instance().list_virtual_disk_chain(start, chain);
        EXPECT_EQ(result.code, E_FAIL);
        EXPECT_THAT(platform::to_narrow(result.message), testing::HasSubstr("loops back to"));
        EXPECT_LE(chain.size(), 2u);
        EXPECT_TRUE(api->handles.empty());
    }
    // The helper reports the same loop by throwing, as its return value has no room for an error
    // code.
    EXPECT_THROW(get_virtual_disk_parent(self), VirtdiskSnapshotError);
    (void)b;
}

TEST_F(VirtDiskChainTest, parentHelpersNameTheRecordedParent)
{
    const auto base = disk("base.vhdx", std::nullopt);
    const auto child = disk("1.avhdx", "base.vhdx");
    // The directory has to exist so that the file system can resolve the `..` in the path below.
    std::filesystem::create_directory(dir / "sub");
    const auto roundabout = dir / "sub" / ".." / "base.vhdx";

    // An empty result means that the disk was read and has no parent. A disk that cannot be read
    // throws instead, as the end of this test shows.
    EXPECT_EQ(get_virtual_disk_parent(child), base);
    EXPECT_EQ(get_virtual_disk_parent(base), std::nullopt);
    // The two paths differ as text but lead to the same file, so the comparison must be made on
    // what they resolve to.
    EXPECT_TRUE(is_virtual_disk_child_of(child, roundabout));
    EXPECT_FALSE(is_virtual_disk_child_of(base, child));

    // The record is cleared so that it covers just the next call. A parent candidate that does not
    // exist gives false without opening the child.
    api->opened.clear();
    EXPECT_FALSE(is_virtual_disk_child_of(child, dir / "missing.vhdx"));
    EXPECT_TRUE(api->opened.empty());

    // The exception is caught by hand because its code and text are both examined. FAIL covers the
    // case where nothing is thrown.
    try
    {
        (void)get_virtual_disk_parent(dir / "missing.vhdx");
        FAIL() << "read a missing disk";
    }
    catch (const VirtdiskSnapshotError& e)
    {
        EXPECT_EQ(e.code().value(), E_FAIL);
        EXPECT_THAT(e.what(),
                    testing::StartsWith(fmt::format("Could not inspect virtual disk chain for `{}`",
                                                    (dir / "missing.vhdx").string())));
    }
}
} // namespace
} // namespace kestrovia::test
