// The virtual-disk table on Linux. Base disks are real VHDX files; differencing disks are qcow2
// files whose backing file is the parent, which the table reports as VHDX, so that QEMU can run
// them. qemu-img does the heavy work (create, convert, resize of qcow2, commit, rebase), a probe
// of our own reads formats, sizes and parents. A write open of a disk that a running compute
// system holds answers ERROR_SHARING_VIOLATION, as the host service does.
//
// Install with Singleton<VirtDiskAPI>::replace<LinuxVirtDiskAPI>().
#pragma once

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>
#include <kestrovia/platform/linux/compute/handle_table.h>

#include <memory>

namespace kestrovia::hyperv::virtdisk
{
struct OpenDisk;

class LinuxVirtDiskAPI : public VirtDiskAPI
{
public:
    explicit LinuxVirtDiskAPI(const Singleton<VirtDiskAPI>::Pass& pass);
    ~LinuxVirtDiskAPI() override;

    DWORD CreateVirtualDisk(PVIRTUAL_STORAGE_TYPE virtual_storage_type, PCWSTR path,
                            VIRTUAL_DISK_ACCESS_MASK virtual_disk_access_mask,
                            PSECURITY_DESCRIPTOR security_descriptor,
                            CREATE_VIRTUAL_DISK_FLAG flags, ULONG provider_specific_flags,
                            PCREATE_VIRTUAL_DISK_PARAMETERS parameters, LPOVERLAPPED overlapped,
                            PHANDLE handle) const override;
    DWORD OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE virtual_storage_type, PCWSTR path,
                          VIRTUAL_DISK_ACCESS_MASK virtual_disk_access_mask,
                          OPEN_VIRTUAL_DISK_FLAG flags, POPEN_VIRTUAL_DISK_PARAMETERS parameters,
                          PHANDLE handle) const override;
    DWORD ResizeVirtualDisk(HANDLE virtual_disk, RESIZE_VIRTUAL_DISK_FLAG flags,
                            PRESIZE_VIRTUAL_DISK_PARAMETERS parameters,
                            LPOVERLAPPED overlapped) const override;
    DWORD MergeVirtualDisk(HANDLE virtual_disk, MERGE_VIRTUAL_DISK_FLAG flags,
                           PMERGE_VIRTUAL_DISK_PARAMETERS parameters,
                           LPOVERLAPPED overlapped) const override;
    DWORD GetVirtualDiskInformation(HANDLE virtual_disk, PULONG virtual_disk_info_size,
                                    PGET_VIRTUAL_DISK_INFO virtual_disk_info,
                                    PULONG size_used) const override;
    DWORD SetVirtualDiskInformation(HANDLE virtual_disk,
                                    PSET_VIRTUAL_DISK_INFO virtual_disk_info) const override;
    BOOL CloseHandle(HANDLE object) const override;

private:
    const std::unique_ptr<HandleTable<OpenDisk>> handles;
};
} // namespace kestrovia::hyperv::virtdisk
