// A gmock of the virtual-disk table. Install it for one test with
// ReplacedSingleton<VirtDiskAPI, MockVirtDiskAPI>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// The aliases let the signatures below read as they do in the Windows API. No default actions are
// set, so an unstubbed DWORD call returns 0, which is ERROR_SUCCESS, without writing to its output
// pointers: the caller sees success but gets no data.
struct MockVirtDiskAPI : public hyperv::virtdisk::VirtDiskAPI
{
    using DWORD = hyperv::DWORD;
    using ULONG = hyperv::ULONG;
    using BOOL = hyperv::BOOL;
    using HANDLE = hyperv::HANDLE;
    using PHANDLE = hyperv::PHANDLE;
    using PULONG = hyperv::PULONG;
    using PCWSTR = hyperv::PCWSTR;
    using LPOVERLAPPED = hyperv::LPOVERLAPPED;
    using PSECURITY_DESCRIPTOR = hyperv::PSECURITY_DESCRIPTOR;
    using PVIRTUAL_STORAGE_TYPE = hyperv::virtdisk::PVIRTUAL_STORAGE_TYPE;
    using VIRTUAL_DISK_ACCESS_MASK = hyperv::virtdisk::VIRTUAL_DISK_ACCESS_MASK;
    using CREATE_VIRTUAL_DISK_FLAG = hyperv::virtdisk::CREATE_VIRTUAL_DISK_FLAG;
    using OPEN_VIRTUAL_DISK_FLAG = hyperv::virtdisk::OPEN_VIRTUAL_DISK_FLAG;
    using RESIZE_VIRTUAL_DISK_FLAG = hyperv::virtdisk::RESIZE_VIRTUAL_DISK_FLAG;
    using MERGE_VIRTUAL_DISK_FLAG = hyperv::virtdisk::MERGE_VIRTUAL_DISK_FLAG;
    using PCREATE_VIRTUAL_DISK_PARAMETERS = hyperv::virtdisk::PCREATE_VIRTUAL_DISK_PARAMETERS;
    using POPEN_VIRTUAL_DISK_PARAMETERS = hyperv::virtdisk::POPEN_VIRTUAL_DISK_PARAMETERS;
    using PRESIZE_VIRTUAL_DISK_PARAMETERS = hyperv::virtdisk::PRESIZE_VIRTUAL_DISK_PARAMETERS;
    using PMERGE_VIRTUAL_DISK_PARAMETERS = hyperv::virtdisk::PMERGE_VIRTUAL_DISK_PARAMETERS;
    using PGET_VIRTUAL_DISK_INFO = hyperv::virtdisk::PGET_VIRTUAL_DISK_INFO;
    using PSET_VIRTUAL_DISK_INFO = hyperv::virtdisk::PSET_VIRTUAL_DISK_INFO;

    explicit MockVirtDiskAPI(const Singleton<hyperv::virtdisk::VirtDiskAPI>::Pass& pass);
    ~MockVirtDiskAPI() override;

    // The new handle goes out through the last of nine parameters. Counting from 0 that is index
    // 8, so a successful stub pairs SetArgPointee<8>(handle) with Return(0).
    MOCK_METHOD(DWORD, CreateVirtualDisk,
                (PVIRTUAL_STORAGE_TYPE, PCWSTR, VIRTUAL_DISK_ACCESS_MASK, PSECURITY_DESCRIPTOR,
                 CREATE_VIRTUAL_DISK_FLAG, ULONG, PCREATE_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED,
                 PHANDLE),
                (const, override));
    // The handle slot is index 5 here. If a stub returns 0 without filling it, the caller goes on
    // with whatever its handle variable held before.
    MOCK_METHOD(DWORD, OpenVirtualDisk,
                (PVIRTUAL_STORAGE_TYPE, PCWSTR, VIRTUAL_DISK_ACCESS_MASK, OPEN_VIRTUAL_DISK_FLAG,
                 POPEN_VIRTUAL_DISK_PARAMETERS, PHANDLE),
                (const, override));
    // Match the first argument against the handle that the open stub gave out to check that the
    // right disk is resized.
    MOCK_METHOD(DWORD, ResizeVirtualDisk,
                (HANDLE, RESIZE_VIRTUAL_DISK_FLAG, PRESIZE_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED),
                (const, override));
    MOCK_METHOD(DWORD, MergeVirtualDisk,
                (HANDLE, MERGE_VIRTUAL_DISK_FLAG, PMERGE_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED),
                (const, override));
    // The return value carries just the status; the answer is written through the pointer at index
    // 2. The caller sets that structure's Version to say what it asks for, so a stub serving
    // several queries should branch on it.
    MOCK_METHOD(DWORD, GetVirtualDiskInformation, (HANDLE, PULONG, PGET_VIRTUAL_DISK_INFO, PULONG),
                (const, override));
    MOCK_METHOD(DWORD, SetVirtualDiskInformation, (HANDLE, PSET_VIRTUAL_DISK_INFO),
                (const, override));
    // BOOL reads the other way round from the DWORD results: nonzero is success, so the unstubbed
    // 0 looks like a failed close. Return 1 for success, and count these calls to check that
    // opened handles are closed.
    MOCK_METHOD(BOOL, CloseHandle, (HANDLE), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockVirtDiskAPI)
