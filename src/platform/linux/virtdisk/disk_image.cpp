#include <kestrovia/platform/linux/virtdisk/disk_image.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrovia::hyperv::virtdisk
{
namespace fs = std::filesystem;

namespace
{
// Reads fixed-size fields at offsets of one open file; short reads count as zeros.
class ImageReader
{
public:
    explicit ImageReader(const fs::path& path, int flags = O_RDONLY)
        : file{FileOps::instance().open_fd(path, flags | O_CLOEXEC, 0)}
    {
        if (file->fd < 0)
            throw std::system_error{errno, std::generic_category(), path.string()};
        struct stat st
        {
        };
        if (::fstat(file->fd, &st) != 0)
            throw std::system_error{errno, std::generic_category(), path.string()};
        if (!S_ISREG(st.st_mode))
            throw std::system_error{EINVAL, std::generic_category(),
                                    path.string() + " is not a regular file"};
        size = static_cast<std::uint64_t>(st.st_size);
        links = static_cast<std::uint64_t>(st.st_nlink);
    }

    std::uint64_t file_size() const noexcept { return size; }
    std::uint64_t link_count() const noexcept { return links; }
    int fd() const noexcept { return file->fd; }

    // The bytes at `offset`; fewer than asked when the file ends before.
    std::string bytes(std::uint64_t offset, std::size_t count) const
    {
        std::string buffer(count, '\0');
        std::size_t done = 0;
        while (done < count)
        {
            const auto got = ::pread(file->fd, buffer.data() + done, count - done,
                                     static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw std::system_error{errno, std::generic_category(), file->path.string()};
            if (got == 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        buffer.resize(done);
        return buffer;
    }

    // Writes all of `data` at `offset` (the file must have been opened for writing).
    void write(std::uint64_t offset, std::string_view data) const
    {
        std::size_t done = 0;
        while (done < data.size())
        {
            const auto put = ::pwrite(file->fd, data.data() + done, data.size() - done,
                                      static_cast<off_t>(offset + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                throw std::system_error{errno, std::generic_category(), file->path.string()};
            done += static_cast<std::size_t>(put);
        }
    }

    void sync() const
    {
        if (::fsync(file->fd) != 0)
            throw std::system_error{errno, std::generic_category(), file->path.string()};
    }

private:
    std::unique_ptr<NamedFd> file;
    std::uint64_t size{0};
    std::uint64_t links{0};
};

template <typename T>
T little_endian(std::string_view data, std::size_t at)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && at + i < data.size(); ++i)
        value |= static_cast<T>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return value;
}

template <typename T>
T big_endian(std::string_view data, std::size_t at)
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>(
            (value << 8) | (at + i < data.size() ? static_cast<unsigned char>(data[at + i]) : 0u));
    return value;
}

// A GUID as the VHDX format stores it: the first three fields little-endian, the rest as bytes.
using DiskGuid = std::array<unsigned char, 16>;

constexpr DiskGuid disk_guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                             std::array<unsigned char, 8> d4)
{
    return {static_cast<unsigned char>(d1),
            static_cast<unsigned char>(d1 >> 8),
            static_cast<unsigned char>(d1 >> 16),
            static_cast<unsigned char>(d1 >> 24),
            static_cast<unsigned char>(d2),
            static_cast<unsigned char>(d2 >> 8),
            static_cast<unsigned char>(d3),
            static_cast<unsigned char>(d3 >> 8),
            d4[0],
            d4[1],
            d4[2],
            d4[3],
            d4[4],
            d4[5],
            d4[6],
            d4[7]};
}

bool guid_at(std::string_view data, std::size_t at, const DiskGuid& guid)
{
    return data.size() >= at + guid.size() &&
           std::memcmp(data.data() + at, guid.data(), guid.size()) == 0;
}

// VHDX layout: the region table at 192 KiB locates the metadata region, whose table lists the
// items that hold the sizes and the parent flag.
constexpr std::uint64_t vhdx_region_table = 192 * 1024;
constexpr DiskGuid vhdx_metadata_region =
    disk_guid(0x8B7CA206, 0x4790, 0x4B9A, {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E});
constexpr DiskGuid vhdx_file_parameters =
    disk_guid(0xCAA16737, 0xFA36, 0x4D43, {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B});
constexpr DiskGuid vhdx_virtual_disk_size =
    disk_guid(0x2FA54224, 0xCD1B, 0x4876, {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8});
constexpr DiskGuid vhdx_logical_sector_size =
    disk_guid(0x8141BF1D, 0xA96F, 0x4709, {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F});

// Where the parts of a VHDX that a change of size touches lie, and what the file parameters say.
struct VhdxLayout
{
    std::uint64_t bat_offset{0};
    std::uint64_t bat_length{0};
    std::uint64_t size_item_offset{0};
    std::uint64_t virtual_size{0};
    std::uint32_t block_size{0};
    std::uint32_t sector_size{0};
    std::uint32_t parameter_flags{0};
    bool log_in_use{false};
};

constexpr DiskGuid vhdx_bat_region =
    disk_guid(0x2DC27766, 0xF623, 0x4200, {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08});
constexpr std::uint64_t vhdx_headers[] = {64 * 1024, 128 * 1024};
constexpr std::size_t vhdx_log_guid = 48;
constexpr std::uint32_t vhdx_leave_blocks_allocated = 0x1;
constexpr std::uint32_t vhdx_has_parent = 0x2;
constexpr std::uint64_t vhdx_bat_state_mask = 0x7;
constexpr std::uint64_t vhdx_block_fully_present = 6;
constexpr std::uint64_t vhdx_partially_present = 7;
constexpr std::uint64_t mib = 1024 * 1024;

// The region and metadata tables into `layout` (all but the headers' log); what is damaged, or
// nothing. A field the tables do not hold stays zero.
std::optional<std::string> read_vhdx_tables(const ImageReader& reader, VhdxLayout& layout)
{
    const auto regions = reader.bytes(vhdx_region_table, 64 * 1024);
    if (regions.substr(0, 4) != "regi")
        return "the VHDX region table is damaged";

    std::uint64_t metadata_offset = 0;
    const auto region_count =
        std::min<std::uint32_t>(little_endian<std::uint32_t>(regions, 8), 2047);
    for (std::uint32_t i = 0; i < region_count; ++i)
    {
        const std::size_t entry = 16 + 32 * static_cast<std::size_t>(i);
        if (guid_at(regions, entry, vhdx_metadata_region))
            metadata_offset = little_endian<std::uint64_t>(regions, entry + 16);
        else if (guid_at(regions, entry, vhdx_bat_region))
        {
            layout.bat_offset = little_endian<std::uint64_t>(regions, entry + 16);
            layout.bat_length = little_endian<std::uint32_t>(regions, entry + 24);
        }
    }
    const auto metadata =
        metadata_offset ? reader.bytes(metadata_offset, 64 * 1024) : std::string{};
    if (metadata.substr(0, 8) != "metadata")
        return "the VHDX metadata table is damaged";

    const auto item_count =
        std::min<std::uint16_t>(little_endian<std::uint16_t>(metadata, 10), 2047);
    for (std::uint16_t i = 0; i < item_count; ++i)
    {
        const std::size_t entry = 32 + 32 * static_cast<std::size_t>(i);
        const auto item_offset =
            metadata_offset + little_endian<std::uint32_t>(metadata, entry + 16);
        if (guid_at(metadata, entry, vhdx_file_parameters))
        {
            const auto item = reader.bytes(item_offset, 8);
            layout.block_size = little_endian<std::uint32_t>(item, 0);
            layout.parameter_flags = little_endian<std::uint32_t>(item, 4);
        }
        else if (guid_at(metadata, entry, vhdx_virtual_disk_size))
        {
            layout.size_item_offset = item_offset;
            layout.virtual_size = little_endian<std::uint64_t>(reader.bytes(item_offset, 8), 0);
        }
        else if (guid_at(metadata, entry, vhdx_logical_sector_size))
            layout.sector_size = little_endian<std::uint32_t>(reader.bytes(item_offset, 4), 0);
    }
    return std::nullopt;
}

void read_vhdx(const ImageReader& reader, DiskImage& image)
{
    VhdxLayout layout;
    if (const auto damaged = read_vhdx_tables(reader, layout))
    {
        image.unsupported = *damaged;
        return;
    }
    image.block_size = layout.block_size;
    image.virtual_size = layout.virtual_size;
    image.sector_size = layout.sector_size;
    if (layout.parameter_flags & vhdx_has_parent)
        image.unsupported = "differencing VHDX images are not supported";
}

// Empty when a table or a field it needs is missing.
std::optional<VhdxLayout> read_vhdx_layout(const ImageReader& reader)
{
    VhdxLayout layout;
    bool headers = false;
    for (const auto at : vhdx_headers)
    {
        const auto header = reader.bytes(at, 64);
        if (header.substr(0, 4) != "head")
            continue;
        headers = true;
        // Either header may be the current one: a log GUID in either means a log may be pending.
        if (!guid_at(header, vhdx_log_guid, DiskGuid{}))
            layout.log_in_use = true;
    }
    if (!headers || read_vhdx_tables(reader, layout) || layout.bat_offset == 0 ||
        layout.size_item_offset == 0 || layout.block_size == 0 || layout.sector_size == 0)
        return std::nullopt;
    return layout;
}

// The block table of a dynamic VHDX: one entry per payload block, with the entry of a sector
// bitmap block after every `chunk_ratio` of them.
struct VhdxBlockTable
{
    std::uint64_t block_size;
    std::uint64_t chunk_ratio;

    std::uint64_t entry_of(std::uint64_t block) const { return block + block / chunk_ratio; }
    std::uint64_t entries_for(std::uint64_t virtual_size) const
    {
        const auto blocks = (virtual_size + block_size - 1) / block_size;
        return blocks == 0 ? 0 : blocks + (blocks - 1) / chunk_ratio;
    }
};

void write_zeros(const ImageReader& file, std::uint64_t offset, std::uint64_t length)
{
    const std::string zeros(static_cast<std::size_t>(std::min(length, mib)), '\0');
    for (std::uint64_t done = 0; done < length;)
    {
        const auto part = std::min<std::uint64_t>(length - done, zeros.size());
        file.write(offset + done, std::string_view{zeros}.substr(0, part));
        done += part;
    }
}

// A backing file name that QEMU would not read as a plain file: a protocol ("nbd:", "json:") or
// nothing at all.
bool is_plain_file_name(std::string_view name)
{
    if (name.empty())
        return false;
    const auto colon = name.find(':');
    return colon == std::string_view::npos || name.find('/') < colon;
}

void read_qcow2(const ImageReader& reader, const fs::path& path, DiskImage& image)
{
    const auto header = reader.bytes(0, 512);
    const auto version = big_endian<std::uint32_t>(header, 4);
    const auto backing_offset = big_endian<std::uint64_t>(header, 8);
    const auto backing_size = big_endian<std::uint32_t>(header, 16);
    const auto cluster_bits = big_endian<std::uint32_t>(header, 20);
    image.virtual_size = big_endian<std::uint64_t>(header, 24);
    image.block_size = cluster_bits < 32 ? (1u << cluster_bits) : 0;
    image.sector_size = 512;

    if (big_endian<std::uint32_t>(header, 32) != 0)
        image.unsupported = "encrypted qcow2 images are not supported";
    // Incompatible feature bit 2: the guest's data lives in another file, which the image names.
    if (version >= 3 && (big_endian<std::uint64_t>(header, 72) & 0x4))
        image.unsupported = "qcow2 images with an external data file are not supported";

    if (backing_offset == 0 || backing_size == 0)
        return;
    const auto name = reader.bytes(backing_offset, std::min<std::uint32_t>(backing_size, 4096));
    if (!is_plain_file_name(name) || name.find('\0') != std::string::npos)
    {
        image.unsupported = "the parent is not named by a plain file path";
        return;
    }
    const fs::path parent{name};
    image.parent = parent.is_absolute() ? parent.lexically_normal()
                                        : (path.parent_path() / parent).lexically_normal();
}

// Where the tables of a qcow2 image name a part that its file does not hold. The tables must be
// whole; a cluster they name must begin inside the file (QEMU reads the end of a last cluster that
// the file does not reach as zeros, and qemu-img check lets it pass too).
std::optional<std::string> qcow2_missing_part(const ImageReader& reader)
{
    constexpr std::uint64_t offset_bits = 0x00fffffffffffe00;
    constexpr std::uint64_t compressed = std::uint64_t{1} << 62;
    constexpr std::uint64_t reads_as_zeros = 1;
    const auto size = reader.file_size();
    const auto header = reader.bytes(0, 104);
    const auto version = big_endian<std::uint32_t>(header, 4);
    // The fields of a header cut short read as zeros, which name no table at all.
    if (header.size() < (version >= 3 ? 104u : 72u))
        return fmt::format("the header at byte 0 is not all in the file, which ends at byte {}",
                           size);
    const auto cluster_bits = big_endian<std::uint32_t>(header, 20);
    // A header that QEMU would not open is not for this check to judge.
    if (cluster_bits < 9 || cluster_bits > 21)
        return std::nullopt;
    const std::uint64_t cluster = std::uint64_t{1} << cluster_bits;
    // Extended L2 entries (incompatible feature bit 4) are twice as long; their first half is the
    // usual entry.
    const std::uint64_t entry_size =
        version >= 3 && (big_endian<std::uint64_t>(header, 72) & 0x10) ? 16 : 8;
    const auto l1_entries = big_endian<std::uint32_t>(header, 36);
    const auto l1_offset = big_endian<std::uint64_t>(header, 40);
    const auto refcount_offset = big_endian<std::uint64_t>(header, 48);
    const auto refcount_clusters = big_endian<std::uint32_t>(header, 56);

    const auto outside = [size](std::uint64_t offset, std::uint64_t length)
    { return offset > size || length > size - offset; };
    const auto past_the_end = [size](std::string_view what, std::uint64_t offset)
    {
        return fmt::format("{} at byte {} is not all in the file, which ends at byte {}", what,
                           offset, size);
    };

    // The refcounts say which clusters are free: a block of them that is gone would let the next
    // write take a cluster in use. The table's unused end may lie past the file.
    if (outside(refcount_offset, 8))
        return past_the_end("the refcount table", refcount_offset);
    const auto refcounts = reader.bytes(
        refcount_offset, static_cast<std::size_t>(std::min<std::uint64_t>(
                             std::uint64_t{refcount_clusters} * cluster, size - refcount_offset)));
    for (std::size_t at = 0; at + 8 <= refcounts.size(); at += 8)
        if (const auto block = big_endian<std::uint64_t>(refcounts, at) & ~std::uint64_t{0x1ff};
            block != 0 && block >= size)
            return past_the_end("a refcount block", block);

    if (outside(l1_offset, std::uint64_t{l1_entries} * 8))
        return past_the_end("the L1 table", l1_offset);

    const auto l1 = reader.bytes(l1_offset, std::size_t{l1_entries} * 8);
    const auto entries_per_table = cluster / entry_size;
    for (std::uint64_t i = 0; i < l1_entries; ++i)
    {
        const auto l2_offset = big_endian<std::uint64_t>(l1, i * 8) & offset_bits;
        if (l2_offset == 0)
            continue;
        if (outside(l2_offset, cluster))
            return past_the_end("an L2 table", l2_offset);
        const auto l2 = reader.bytes(l2_offset, cluster);
        for (std::uint64_t j = 0; j < entries_per_table; ++j)
        {
            const auto entry = big_endian<std::uint64_t>(l2, j * entry_size);
            const auto host =
                entry & compressed
                    ? entry & ((std::uint64_t{1} << (62 - (cluster_bits - 8))) - 1)
                    : ((entry & reads_as_zeros) && entry_size == 8 ? 0 : entry & offset_bits);
            if (host != 0 && host >= size)
                return fmt::format("the disk's data from byte {} are at byte {}, past the end of "
                                   "the file at byte {}",
                                   (i * entries_per_table + j) * cluster, host, size);
        }
    }
    return std::nullopt;
}

void read_vhd(const ImageReader& reader, DiskImage& image)
{
    const auto footer = reader.bytes(reader.file_size() - 512, 512);
    image.virtual_size = big_endian<std::uint64_t>(footer, 48);
    image.sector_size = 512;
    const auto disk_type = big_endian<std::uint32_t>(footer, 60);
    if (disk_type == 4)
        image.unsupported = "differencing VHD images are not supported";
    if (disk_type == 3 || disk_type == 4)
    {
        const auto dynamic_header = reader.bytes(big_endian<std::uint64_t>(footer, 16), 64);
        image.block_size = big_endian<std::uint32_t>(dynamic_header, 32);
    }
}
} // namespace

DiskImage probe_disk_image(const fs::path& path)
{
    const ImageReader reader{path};
    DiskImage image;
    image.file_size = reader.file_size();

    const auto start = reader.bytes(0, 8);
    if (start == "vhdxfile")
    {
        image.format = ImageFormat::vhdx;
        read_vhdx(reader, image);
    }
    else if (start.substr(0, 4) == "QFI\xfb")
    {
        image.format = ImageFormat::qcow2;
        read_qcow2(reader, path, image);
    }
    else if (image.file_size >= 512 && reader.bytes(image.file_size - 512, 8) == "conectix")
    {
        image.format = ImageFormat::vhd;
        read_vhd(reader, image);
    }
    else if (reader.bytes(0x8001, 5) == "CD001")
    {
        image.format = ImageFormat::iso;
        image.virtual_size = image.file_size;
        image.sector_size = 2048;
        image.block_size = 2048;
    }
    return image;
}

std::optional<std::string> missing_part(const fs::path& path, const DiskImage& image)
{
    if (image.format != ImageFormat::qcow2)
        return std::nullopt;
    return qcow2_missing_part(ImageReader{path});
}

bool grow_vhdx_in_place(const fs::path& path, std::uint64_t size)
{
    const ImageReader file{path, O_RDWR | O_NOFOLLOW};
    // Another name of the same disk (a snapshot step's second name) keeps its size.
    if (file.link_count() != 1 || file.bytes(0, 8) != "vhdxfile")
        return false;

    // QEMU, qemu-img and qemu-nbd hold locks on the images they use: a whole-file write lock
    // fails while any of them has the disk, and keeps them out until the size is written.
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(file.fd(), F_OFD_SETLK, &lock) != 0)
        throw std::system_error{errno == EACCES || errno == EAGAIN ? EBUSY : errno,
                                std::generic_category(), path.string() + " is in use"};

    const auto layout = read_vhdx_layout(file);
    if (!layout || layout->log_in_use ||
        (layout->parameter_flags & (vhdx_leave_blocks_allocated | vhdx_has_parent)) != 0 ||
        size % layout->sector_size != 0 || size < layout->virtual_size)
        return false;
    const VhdxBlockTable table{layout->block_size,
                               (std::uint64_t{1} << 23) * layout->sector_size / layout->block_size};
    if (table.chunk_ratio == 0)
        return false;
    const auto old_entries = table.entries_for(layout->virtual_size);
    const auto new_entries = table.entries_for(size);
    if (new_entries * 8 > layout->bat_length)
        return false;

    // The entries of the new blocks say "not present"; a format writer may have left anything
    // past the entries that the old size used.
    write_zeros(file, layout->bat_offset + old_entries * 8, (new_entries - old_entries) * 8);

    // A last block that the old size cut short becomes whole: its end, never written through the
    // disk, must read as zeros.
    if (const auto used = layout->virtual_size % layout->block_size; used != 0)
    {
        const auto entry_at =
            layout->bat_offset + table.entry_of(layout->virtual_size / layout->block_size) * 8;
        const auto entry = little_endian<std::uint64_t>(file.bytes(entry_at, 8), 0);
        const auto state = entry & vhdx_bat_state_mask;
        if (state == vhdx_partially_present)
            return false;
        if (state == vhdx_block_fully_present)
            write_zeros(file, (entry >> 20) * mib + used, layout->block_size - used);
    }
    file.sync();

    std::string field(8, '\0');
    for (std::size_t i = 0; i < field.size(); ++i)
        field[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    file.write(layout->size_item_offset, field);
    file.sync();
    return true;
}

std::string_view qemu_format_name(ImageFormat format)
{
    switch (format)
    {
    case ImageFormat::vhdx:
        return "vhdx";
    case ImageFormat::qcow2:
        return "qcow2";
    case ImageFormat::vhd:
        return "vpc";
    case ImageFormat::iso:
    case ImageFormat::unknown:
        break;
    }
    return "raw";
}

std::vector<ChainLink> disk_chain(const fs::path& path)
{
    std::vector<ChainLink> chain;
    std::vector<fs::path> seen;
    std::optional<fs::path> next = fs::absolute(path).lexically_normal();
    while (next)
    {
        // A chain that returns to one of its members would be followed for ever.
        const auto identity = fs::weakly_canonical(*next);
        if (std::find(seen.begin(), seen.end(), identity) != seen.end())
            throw std::system_error{ELOOP, std::generic_category(),
                                    "the parent chain of " + path.string() + " loops at " +
                                        next->string()};
        seen.push_back(identity);
        auto image = probe_disk_image(*next);
        auto parent = image.parent;
        chain.push_back({std::move(*next), std::move(image)});
        next = std::move(parent);
    }
    return chain;
}
} // namespace kestrovia::hyperv::virtdisk
