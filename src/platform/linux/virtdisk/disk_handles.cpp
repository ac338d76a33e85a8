#include "disk_handles.h"

namespace kestrovia::hyperv::virtdisk
{
HANDLE DiskHandles::add(std::shared_ptr<OpenDisk> disk)
{
    const HANDLE handle = disk.get();
    const std::lock_guard lock{mutex};
    open.emplace(handle, std::move(disk));
    return handle;
}

std::shared_ptr<OpenDisk> DiskHandles::find(HANDLE handle) const
{
    const std::lock_guard lock{mutex};
    const auto found = open.find(handle);
    return found == open.end() ? nullptr : found->second;
}

bool DiskHandles::remove(HANDLE handle)
{
    const std::lock_guard lock{mutex};
    return open.erase(handle) == 1;
}
} // namespace kestrovia::hyperv::virtdisk
