// The disks that the Linux virtual-disk table has open: what each handle stands for.
#pragma once

#include <kestrovia/platform/linux/compute/handle_table.h>
#include <kestrovia/platform/linux/virtdisk/disk_image.h>

#include <filesystem>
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

using DiskHandles = HandleTable<OpenDisk>;
} // namespace kestrovia::hyperv::virtdisk
