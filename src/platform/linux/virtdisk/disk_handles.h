// The disks that the Linux virtual-disk table has open: what each handle stands for.
#pragma once

#include <kestrovia/platform/backends/hcs/api/windows_types.h>
#include <kestrovia/platform/linux/virtdisk/disk_image.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrovia::hyperv::virtdisk
{
struct OpenDisk
{
    std::filesystem::path path; // absolute
    // The disk first, then its parents; the disk alone when it was opened without them.
    std::vector<ChainLink> chain;
    bool parents_opened{true};
    // How many members of the chain, from the disk on, this handle may change.
    std::size_t writable_depth{0};

    const DiskImage& image() const { return chain.front().image; }
};

class DiskHandles
{
public:
    HANDLE add(std::shared_ptr<OpenDisk> disk);
    // Null for a handle that is not open.
    std::shared_ptr<OpenDisk> find(HANDLE handle) const;
    bool remove(HANDLE handle);

private:
    mutable std::mutex mutex;
    std::map<HANDLE, std::shared_ptr<OpenDisk>> open;
};
} // namespace kestrovia::hyperv::virtdisk
