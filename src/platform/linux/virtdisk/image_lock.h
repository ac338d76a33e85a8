// Whether another process holds a disk image open the way QEMU does: QEMU, qemu-nbd and qemu-img
// take open-file-description locks on every image of a chain they use, and a write lock over
// the whole file conflicts with any of them.
#pragma once

#include <filesystem>

namespace kestrovia::hyperv::virtdisk
{
// False when the file cannot be opened: the caller's own open reports that.
bool image_in_use(const std::filesystem::path& path);
} // namespace kestrovia::hyperv::virtdisk
