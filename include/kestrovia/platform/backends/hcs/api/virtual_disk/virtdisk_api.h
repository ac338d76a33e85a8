// The function table of the virtual-disk API: one slot per system function, with the function's
// parameters in order. Disk functions return a Win32 error code (ERROR_SUCCESS on success). The
// wrapper reaches the API only through this table, so a replacement installed with
// Singleton<VirtDiskAPI>::replace<...>() receives every call.
//
// This base answers every call as a host without the API does (ERROR_CALL_NOT_IMPLEMENTED, no
// handle). The Linux virtual-disk layer derives from it and installs itself at start-up; tests
// install a mock (tests/mocks/mock_virtdisk_api.h).
#pragma once

#include <kestrovia/platform/windows_types.h>
#include <kestrovia/utils/singleton.h>

namespace kestrovia::hyperv::virtdisk
{
struct VirtDiskAPI : public Singleton<VirtDiskAPI>
{
    explicit VirtDiskAPI(const Singleton<VirtDiskAPI>::Pass& pass) noexcept
        : Singleton<VirtDiskAPI>{pass}
    {
    }
    virtual ~VirtDiskAPI() = default;

    virtual DWORD CreateVirtualDisk(PVIRTUAL_STORAGE_TYPE virtual_storage_type, PCWSTR path,
                                    VIRTUAL_DISK_ACCESS_MASK virtual_disk_access_mask,
                                    PSECURITY_DESCRIPTOR security_descriptor,
                                    CREATE_VIRTUAL_DISK_FLAG flags, ULONG provider_specific_flags,
                                    PCREATE_VIRTUAL_DISK_PARAMETERS parameters,
                                    LPOVERLAPPED overlapped, PHANDLE handle) const;
    virtual DWORD OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE virtual_storage_type, PCWSTR path,
                                  VIRTUAL_DISK_ACCESS_MASK virtual_disk_access_mask,
                                  OPEN_VIRTUAL_DISK_FLAG flags,
                                  POPEN_VIRTUAL_DISK_PARAMETERS parameters, PHANDLE handle) const;
    virtual DWORD ResizeVirtualDisk(HANDLE virtual_disk, RESIZE_VIRTUAL_DISK_FLAG flags,
                                    PRESIZE_VIRTUAL_DISK_PARAMETERS parameters,
                                    LPOVERLAPPED overlapped) const;
    virtual DWORD MergeVirtualDisk(HANDLE virtual_disk, MERGE_VIRTUAL_DISK_FLAG flags,
                                   PMERGE_VIRTUAL_DISK_PARAMETERS parameters,
                                   LPOVERLAPPED overlapped) const;
    // *virtual_disk_info_size holds the buffer's size in bytes; on ERROR_INSUFFICIENT_BUFFER it
    // receives the size needed.
    virtual DWORD GetVirtualDiskInformation(HANDLE virtual_disk, PULONG virtual_disk_info_size,
                                            PGET_VIRTUAL_DISK_INFO virtual_disk_info,
                                            PULONG size_used) const;
    virtual DWORD SetVirtualDiskInformation(HANDLE virtual_disk,
                                            PSET_VIRTUAL_DISK_INFO virtual_disk_info) const;
    virtual BOOL CloseHandle(HANDLE object) const;
};
} // namespace kestrovia::hyperv::virtdisk
