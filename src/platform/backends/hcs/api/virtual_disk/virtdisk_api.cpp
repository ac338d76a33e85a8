#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>

// The table as a host without the virtual-disk API sees it: no handle is ever handed out.
namespace kestrovia::hyperv::virtdisk
{
DWORD VirtDiskAPI::CreateVirtualDisk(PVIRTUAL_STORAGE_TYPE, PCWSTR, VIRTUAL_DISK_ACCESS_MASK,
                                     PSECURITY_DESCRIPTOR, CREATE_VIRTUAL_DISK_FLAG, ULONG,
                                     PCREATE_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED, PHANDLE) const
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD VirtDiskAPI::OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE, PCWSTR, VIRTUAL_DISK_ACCESS_MASK,
                                   OPEN_VIRTUAL_DISK_FLAG, POPEN_VIRTUAL_DISK_PARAMETERS,
                                   PHANDLE) const
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD VirtDiskAPI::ResizeVirtualDisk(HANDLE, RESIZE_VIRTUAL_DISK_FLAG,
                                     PRESIZE_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED) const
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD VirtDiskAPI::MergeVirtualDisk(HANDLE, MERGE_VIRTUAL_DISK_FLAG, PMERGE_VIRTUAL_DISK_PARAMETERS,
                                    LPOVERLAPPED) const
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD VirtDiskAPI::GetVirtualDiskInformation(HANDLE, PULONG, PGET_VIRTUAL_DISK_INFO, PULONG) const
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD VirtDiskAPI::SetVirtualDiskInformation(HANDLE, PSET_VIRTUAL_DISK_INFO) const
{
    return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL VirtDiskAPI::CloseHandle(HANDLE) const
{
    return 0; // nothing was ever opened
}
} // namespace kestrovia::hyperv::virtdisk
