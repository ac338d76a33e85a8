// The disk operations that qemu-img performs for the virtual-disk table, each one run of the
// tool with an argument vector, answering a Win32 error code (ERROR_SUCCESS on success).
#pragma once

#include <kestrovia/platform/linux/virtdisk/disk_image.h>
#include <kestrovia/platform/windows_types.h>

#include <cstdint>
#include <filesystem>

namespace kestrovia::hyperv::virtdisk
{
class QemuImg
{
public:
    // A dynamic VHDX; a block size of 0 lets qemu-img choose.
    static DWORD create_vhdx(const std::filesystem::path& target, std::uint64_t size,
                             std::uint32_t block_size);
    // A qcow2 child of `parent`; a size of 0 takes the parent's.
    static DWORD create_child(const std::filesystem::path& target,
                              const std::filesystem::path& parent, ImageFormat parent_format,
                              std::uint64_t size);
    // The whole chain of `source`, flattened into `target`. With `into_existing`, target is an
    // image already made (of the size wanted) that receives the data.
    static DWORD convert_to_vhdx(const std::filesystem::path& source, ImageFormat source_format,
                                 const std::filesystem::path& target, bool into_existing);
    static DWORD resize_qcow2(const std::filesystem::path& path, std::uint64_t size);
    // The child's data goes into its immediate parent; the child keeps its own data.
    static DWORD commit(const std::filesystem::path& child);
    // Points the child at another parent without touching data.
    static DWORD rebase(const std::filesystem::path& child, const std::filesystem::path& parent,
                        ImageFormat parent_format);
};
} // namespace kestrovia::hyperv::virtdisk
