// A small probe of disk image files: the format from its signature, the sizes and the parent that
// a differencing image records, read from the file's own headers without starting a process.
// The virtual-disk layer opens disks with it and the compute service finds a disk's chain with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::hyperv::virtdisk
{
enum class ImageFormat
{
    unknown,
    iso,
    vhd,
    vhdx,
    qcow2,
};

struct DiskImage
{
    ImageFormat format{ImageFormat::unknown};
    std::uint64_t virtual_size{0};
    std::uint32_t block_size{0};  // VHDX and VHD blocks, qcow2 clusters
    std::uint32_t sector_size{0}; // logical sector size
    std::uint64_t file_size{0};
    // The parent that a differencing image records, made absolute against the image's folder.
    std::optional<std::filesystem::path> parent{};
    // Set when the image is one this host cannot work with (a VHDX or VHD that has a parent, a
    // qcow2 with an external data file or encryption, a parent that is not a plain file name);
    // the text says why.
    std::string unsupported{};
};

// Throws std::system_error when the file cannot be read (ENOENT when it does not exist).
// A file of no known format gives ImageFormat::unknown.
DiskImage probe_disk_image(const std::filesystem::path& path);

// What a qcow2 image's tables name that its file does not hold, said in a line: the image was cut
// short (a copy or a write that did not finish), and QEMU would read zeros, or the parent's data,
// where its own data were. Nothing for an image that holds all it names, and for other formats.
// Reads the L1 table and each L2 table: one read per 512 MiB of the disk that the guest wrote, at
// the usual 64 KiB clusters. Throws std::system_error when the file cannot be read.
std::optional<std::string> missing_part(const std::filesystem::path& path, const DiskImage& image);

// The name under which QEMU's block layer knows the format ("vhdx", "qcow2", "vpc", "raw").
std::string_view qemu_format_name(ImageFormat format);

struct ChainLink
{
    std::filesystem::path path;
    DiskImage image;
};

// Grows a VHDX to `size` bytes where it stands, the way the format allows: the size is one field
// of the metadata region, and the block table was laid out with room to spare (qemu-img reserves
// it in steps of 1 MiB, enough for about a terabyte with 8 MiB blocks). The table entries of the
// new blocks and the unused end of a last block that the old size cut are zeroed first, so the
// new space reads as zeros; then the size is written and synced. Only a disk whose name is its
// only one is changed, under a write lock that conflicts with every QEMU user of the file.
// False, with nothing changed, when the disk is not a dynamic VHDX without a parent, has a log
// that may need replaying, or has no room in its table: the caller then makes a larger copy.
// Throws std::system_error when the file cannot be read or written (EBUSY while in use).
bool grow_vhdx_in_place(const std::filesystem::path& path, std::uint64_t size);

// The image, then its parent, grandparent and so on. Throws std::system_error when a member
// cannot be read (ENOENT for a missing parent) and ELOOP when the chain comes back to a member.
std::vector<ChainLink> disk_chain(const std::filesystem::path& path);
} // namespace kestrovia::hyperv::virtdisk
