/*
 * Builds and parses small ISO 9660 images with a Joliet directory, keeping the files in memory as
 * an ordered list of name and content pairs. Writing checks the entries, gives them starting
 * blocks, fills a zeroed buffer with descriptors, path tables, two root directories and the
 * contents, then moves the finished file into place. Reading uses the Joliet directory alone and
 * expects its descriptor at the block the writer uses, so the layout constants bind both
 * directions. References handed out point into the list and may be invalidated when an entry is
 * added or erased.
 */
#include <kestrovia/platform/backends/shared/bootquill_iso.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr std::size_t block_size = 2048;
// ISO 9660 leaves blocks 0 to 15 to the system, so the descriptors start at block 16 and follow
// one another without a gap.
constexpr std::uint32_t primary_descriptor_block = 16;
constexpr std::uint32_t joliet_descriptor_block = 17;
constexpr std::uint32_t terminator_block = 18;
constexpr std::uint32_t primary_path_table_block = 19;
constexpr std::uint32_t joliet_path_table_block = 20;
constexpr std::uint32_t primary_root_block = 21;
constexpr std::uint32_t joliet_root_block = 22;
// Contents start right behind the Joliet root directory, which therefore cannot grow past its
// single block without moving this.
constexpr std::uint32_t first_file_block = 23;

// The image is never smaller than 300 KiB, as mastering tools pad theirs: guests that look for
// the volume label read a fixed span from the start of the disc and take a shorter disc for no
// file system at all.
constexpr std::uint32_t minimum_blocks = 150;

constexpr std::size_t root_record_size = 34;
// One entry for the root: eight fixed bytes, a one-byte name and a padding byte.
constexpr std::size_t path_table_size = 10;
// The Joliet root directory is one block; its "." and ".." records take 68 bytes, and the reader
// needs a zero byte after the last record inside the block.
constexpr std::size_t directory_room = block_size - 2 * root_record_size - 1;
// A record's length is one byte: 34 + 2n must stay within 255 for a Joliet name of n bytes.
constexpr std::size_t max_name_size = 110;

constexpr std::string_view volume_label = "bqdata";
constexpr std::string_view standard_identifier = "CD001";

// The image under construction: a zero-filled buffer that fields are written into.
class ImageBuffer
{
public:
    // The zero filling is relied on: reserved fields, padding bytes and the unused tail of each
    // file's last block are never written explicitly.
    explicit ImageBuffer(std::size_t blocks) : bytes(blocks * block_size, '\0') {}

    // The buffer does not grow, so the caller must keep every offset within the size given at
    // construction.
    void put_byte(std::size_t offset, std::uint8_t value)
    {
        bytes[offset] = static_cast<char>(value);
    }
    void put_text(std::size_t offset, std::string_view text)
    {
        std::copy(text.begin(), text.end(), bytes.begin() + offset);
    }
    void fill(std::size_t offset, std::size_t count, char value)
    {
        std::fill_n(bytes.begin() + offset, count, value);
    }
    void put_le16(std::size_t offset, std::uint16_t value)
    {
        put_byte(offset, value & 0xff);
        put_byte(offset + 1, value >> 8);
    }
    void put_be16(std::size_t offset, std::uint16_t value)
    {
        put_byte(offset, value >> 8);
        put_byte(offset + 1, value & 0xff);
    }
    void put_le32(std::size_t offset, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            put_byte(offset + i, (value >> (8 * i)) & 0xff);
    }
    void put_be32(std::size_t offset, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            put_byte(offset + i, (value >> (8 * (3 - i))) & 0xff);
    }
    // ISO 9660 stores many numbers twice, little-endian first. The value 1 becomes the bytes 01 00
    // 00 01.
    void put_both16(std::size_t offset, std::uint16_t value)
    {
        put_le16(offset, value);
        put_be16(offset + 2, value);
    }
    // Takes eight bytes: 2048 becomes 00 08 00 00 followed by 00 00 08 00.
    void put_both32(std::size_t offset, std::uint32_t value)
    {
        put_le32(offset, value);
        put_be32(offset + 4, value);
    }

    // Callable only on an rvalue, because it moves the bytes out and the buffer must not be
    // written to afterwards.
    std::string take() && { return std::move(bytes); }

private:
    std::string bytes;
};

// Rounds up: 1 and 2048 bytes need one block, 2049 need two, and an empty file needs none.
std::size_t blocks_for(std::size_t size)
{
    return (size + block_size - 1) / block_size;
}

// Upper case, letters and digits only, cut to 8 bytes, version suffix.
std::string iso9660_identifier(const std::string& name)
{
    // "meta-data" is cut to "meta-dat" and becomes "META_DAT.;1". The cut does not affect loading,
    // which takes names from the Joliet directory.
    std::string identifier;
    for (const unsigned char c : name.substr(0, 8))
    {
        if (c >= 'a' && c <= 'z')
            identifier += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            identifier += static_cast<char>(c);
        else
            identifier += '_';
    }
    return identifier + ".;1";
}

// Each byte as a UCS-2 big-endian code unit below 256.
std::string joliet_identifier(std::string_view name)
{
    // "ab" becomes the four bytes 00 61 00 62, so the result is always twice as long as the name.
    std::string identifier;
    for (const char c : name)
    {
        identifier += '\0';
        identifier += c;
    }
    return identifier;
}

// The 33 fixed bytes plus the identifier are padded to an even total. A one-byte identifier gives
// 34 without padding; "meta-data" in Joliet form has 18 bytes and gives 33 + 18 + 1 = 52.
std::size_t record_size(std::size_t identifier_size)
{
    return 33 + identifier_size + (identifier_size % 2 == 0 ? 1 : 0);
}

// A directory record (a root's "." or ".." record, or a file's) at `offset`; returns its size.
std::size_t put_record(ImageBuffer& image, std::size_t offset, std::uint32_t extent,
                       std::uint32_t data_length, std::uint8_t flags, std::string_view identifier)
{
    const auto size = record_size(identifier.size());
    // The length must fit one byte, which the name limit in check_representable ensures for Joliet
    // names.
    image.put_byte(offset, static_cast<std::uint8_t>(size));
    image.put_both32(offset + 2, extent);
    image.put_both32(offset + 10, data_length);
    image.put_byte(offset + 25, flags);
    // The volume sequence number: the image is a set of one disc. The recording date before it
    // stays zero.
    image.put_both16(offset + 28, 1);
    image.put_byte(offset + 32, static_cast<std::uint8_t>(identifier.size()));
    image.put_text(offset + 33, identifier);
    return size;
}

constexpr std::uint8_t directory_flag = 2;
// The explicit length is needed because a view built from the bare literal would stop at the zero
// byte and be empty.
constexpr std::string_view self_identifier{"\0", 1};
constexpr std::string_view parent_identifier{"\1", 1};

void put_root_record(ImageBuffer& image, std::size_t offset, std::uint32_t root_block,
                     std::string_view identifier)
{
    // The data length is one full block whatever the number of files, matching the single block
    // reserved for each root.
    put_record(image, offset, root_block, block_size, directory_flag, identifier);
}

void put_volume_descriptor(ImageBuffer& image, std::uint32_t block, bool joliet,
                           std::uint32_t total_blocks)
{
    const auto base = block * block_size;
    // Type 1 marks the primary descriptor and type 2 a supplementary one, which is the value load
    // checks for.
    image.put_byte(base, joliet ? 2 : 1);
    image.put_text(base + 1, standard_identifier);
    image.put_byte(base + 6, 1);
    if (joliet)
    {
        // The label field has 32 bytes. The six-letter label takes 12 of them in UCS-2, and the
        // loop from offset 12 adds ten two-byte blanks.
        const auto label = joliet_identifier(volume_label);
        for (std::size_t i = 0; i < 32; i += 2)
            image.put_be16(base + 8 + i, 0x20);
        image.put_text(base + 40, label);
        for (std::size_t i = label.size(); i < 32; i += 2)
            image.put_be16(base + 40 + i, 0x20);
        // The escape sequence "%/E" is what tells a reader that this supplementary descriptor is
        // Joliet, with UCS-2 level 3 names.
        image.put_text(base + 88, "\x25\x2f\x45");
        // UCS-2 blanks; the field's odd length leaves a zero byte at each end.
        for (std::size_t i = 1; i < 623; i += 2)
            image.put_byte(base + 190 + i, 0x20);
    }
    else
    {
        image.fill(base + 8, 32, ' ');
        image.put_text(base + 40, volume_label);
        image.fill(base + 40 + volume_label.size(), 32 - volume_label.size(), ' ');
        image.fill(base + 190, 623, ' ');
    }
    // From here on both descriptors share one layout and differ only in the path table and root
    // blocks they point to.
    image.put_both32(base + 80, total_blocks);
    image.put_both16(base + 120, 1);
    image.put_both16(base + 124, 1);
    image.put_both16(base + 128, block_size);
    image.put_both32(base + 132, path_table_size);
    image.put_le32(base + 140, joliet ? joliet_path_table_block : primary_path_table_block);
    // The root record sits inside the descriptor at offset 156, where load starts its search, and
    // ends right before the text fields at 190.
    put_root_record(image, base + 156, joliet ? joliet_root_block : primary_root_block,
                    self_identifier);
    // Sixteen "0" digits and a zero offset byte mean that a date is not specified, so equal
    // entries give equal images.
    for (const std::size_t date : {813, 830, 847, 864})
        image.fill(base + date, 16, '0');
    image.put_byte(base + 881, 1);
}

void put_path_table(ImageBuffer& image, std::uint32_t block, std::uint32_t root_block)
{
    const auto base = block * block_size;
    // The name length is 1 and the name itself, at offset 8, is the zero byte already in the
    // buffer. The root is directory number 1 and its own parent.
    image.put_byte(base, 1);
    image.put_le32(base + 2, root_block);
    image.put_le16(base + 6, 1);
}

// Runs before any layout work, because to_bytes narrows sizes to 32 bits and record lengths to one
// byte without checking again.
void check_representable(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::size_t directory_size = 0;
    for (const auto& [name, content] : entries)
    {
        if (name.empty() || name.size() > max_name_size)
            throw std::runtime_error{fmt::format(
                "Cannot write the file name \"{}\" into a bootquill image: it must have 1 to {} "
                "bytes",
                name, max_name_size)};
        // A directory record holds the content length in 32 bits.
        if (content.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error{fmt::format(
                "Cannot write the file {} into a bootquill image: it is too large", name)};
        // Counts Joliet records, whose identifiers have two bytes per name byte. A 110-byte name
        // takes 254 bytes, so seven such files (1778 bytes) fit the room of 1979 and an eighth
        // does not.
        directory_size += record_size(2 * name.size());
    }
    if (directory_size > directory_room)
        throw std::runtime_error{fmt::format(
            "Cannot write {} files into a bootquill image: their names do not fit its directory",
            entries.size())};
}

std::uint32_t random_suffix()
{
    // One generator per thread needs no lock and is seeded once, on the thread's first call.
    static thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

// The bytes in a new file beside `path`, which then replaces it; the new file is removed on
// failure.
void write_replacing(const fs::path& path, const std::string& bytes)
{
    const auto& file_ops = FileOps::instance();
    std::unique_ptr<NamedFd> file;
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        // The temporary file lies in the target's directory, so that the rename stays within one
        // file system and can replace the target in a single step.
        const auto candidate =
            path.parent_path() /
            fmt::format(".{}.{:08x}.tmp", path.filename().string(), random_suffix());
        // Seeds carry the user's first-boot data: readable by the daemon alone.
        file = file_ops.open_fd(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
        // O_EXCL makes an existing name fail with EEXIST, and only that error is worth another
        // random name. Any other error ends the loop and is reported below.
        if (file->fd != -1 || errno != EEXIST)
            break;
    }
    if (!file || file->fd == -1)
        throw std::runtime_error{
            fmt::format("Failed to open file for writing during bootquill generation; path: {}",
                        path.string())};

    // Copied because the object that holds the path is destroyed before the rename and before the
    // cleanup.
    const auto temporary = file->path;
    try
    {
        std::size_t written = 0;
        while (written < bytes.size())
        {
            // A write may accept fewer bytes than asked for, so each round continues behind those
            // already written.
            const auto count =
                file_ops.write(file->fd, bytes.data() + written, bytes.size() - written);
            // An interrupted call wrote nothing and is simply repeated.
            if (count < 0 && errno == EINTR)
                continue;
            // A count of zero is treated as a failure too, since repeating it might never make
            // progress.
            if (count <= 0)
                throw std::system_error{errno, std::generic_category()};
            written += static_cast<std::size_t>(count);
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        if (::fsync(file->fd) != 0)
            throw std::system_error{errno, std::generic_category()};
        file.reset();
        file_ops.rename(temporary, path);
    }
    catch (const std::exception& e)
    {
        file.reset();
        // An error while removing the temporary file is dropped so that the original one gets
        // reported.
        std::error_code ignored;
        file_ops.remove(temporary, ignored);
        throw std::runtime_error{fmt::format(
            "Failed to write the bootquill image; path: {}; error: {}", path.string(), e.what())};
    }
}

// Positioned reads through FileOps, each failure reported with the offset it was made at.
class ImageReader
{
public:
    ImageReader(std::ifstream& file, std::uint64_t file_size) : file{file}, file_size{file_size} {}

    std::uint8_t byte_at(std::uint64_t offset)
    {
        char value = 0;
        file.seekg(static_cast<std::streamoff>(offset));
        FileOps::instance().read(file, &value, 1);
        if (file.fail())
            throw std::runtime_error{
                fmt::format("Can not read the next byte data from file at {}.", offset)};
        return static_cast<std::uint8_t>(value);
    }

    std::string bytes_at(std::uint64_t offset, std::uint64_t count)
    {
        // Sizes come from the image; one that reaches past its end is refused before anything is
        // allocated for it.
        if (offset > file_size || count > file_size - offset)
            throw read_failure(offset, count);
        // The check above subtracts rather than adds, so huge values cannot wrap around. An empty
        // range exactly at the end of the image passes, as an empty last file may start there.
        std::string buffer(count, '\0');
        file.seekg(static_cast<std::streamoff>(offset));
        FileOps::instance().read(file, buffer.data(), static_cast<std::streamsize>(count));
        if (file.fail())
            throw read_failure(offset, count);
        return buffer;
    }

    std::uint32_t le32_at(std::uint64_t offset)
    {
        // Both halves of a both-endian field are read; only the little-endian one is used.
        const auto field = bytes_at(offset, 8);
        // Starts with the most significant byte, at index 3: the bytes 00 08 00 00 give 2048.
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<std::uint8_t>(field[i]);
        return value;
    }

private:
    static std::runtime_error read_failure(std::uint64_t offset, std::uint64_t count)
    {
        return std::runtime_error{
            fmt::format("Can not read {} bytes data from file at {}.", count, offset)};
    }

    // Held by reference, so the stream must outlive the reader.
    std::ifstream& file;
    const std::uint64_t file_size;
};

// The identifier's bytes with the unprintable ones (Joliet's zero high bytes among them) as
// "\xNN", so that a message holding it is not cut at its first zero byte.
std::string printable(std::string_view identifier)
{
    std::string text;
    for (const unsigned char c : identifier)
        text += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                      : fmt::format("\\x{:02x}", c);
    return text;
}

// The first match wins, so a later entry with the same name stays hidden. Null means that there is
// no such entry.
const std::string* find_content(const std::vector<std::pair<std::string, std::string>>& entries,
                                const std::string& name)
{
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&name](const auto& entry) { return entry.first == name; });
    return it == entries.end() ? nullptr : &it->second;
}

// Being marked as not returning lets at() end with this call instead of a return value.
[[noreturn]] void throw_missing(const std::string& name)
{
    throw std::runtime_error{
        fmt::format("Did not find the target file {} in the BootquillIso instance.", name)};
}
} // namespace

void BootquillIso::add_file(const std::string& name, const std::string& content)
{
    // No search for an existing name is made: a duplicate is kept and written to the image, but
    // lookups find the earlier one.
    entries.emplace_back(name, content);
}

bool BootquillIso::contains(const std::string& name) const
{
    return find_content(entries, name) != nullptr;
}

const std::string& BootquillIso::at(const std::string& name) const
{
    if (const auto* content = find_content(entries, name))
        return *content;
    throw_missing(name);
}

std::string& BootquillIso::at(const std::string& name)
{
    // Going through a constant view selects the other overload; without it this method would call
    // itself forever. The cast is valid because the object itself is not constant here.
    return const_cast<std::string&>(std::as_const(*this).at(name));
}

std::string& BootquillIso::operator[](const std::string& name)
{
    if (const auto* content = find_content(entries, name))
        return const_cast<std::string&>(*content);
    // An unknown name is added with empty content, in contrast to at(), which throws. Growing the
    // list can move the entries and invalidate references obtained earlier.
    return entries.emplace_back(name, std::string{}).second;
}

bool BootquillIso::erase(const std::string& name)
{
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&name](const auto& entry) { return entry.first == name; });
    if (it == entries.end())
        return false;
    // Only the first match goes, so a second entry with the same name becomes visible to lookups.
    entries.erase(it);
    return true;
}

std::string BootquillIso::to_bytes() const
{
    check_representable(entries);

    std::vector<std::uint32_t> extents;
    // Counted in 64 bits so that exceeding the 32-bit block range shows up in the check below
    // instead of wrapping.
    std::uint64_t next_block = first_file_block;
    for (const auto& entry : entries)
    {
        // Files are laid out in list order. Sizes of 100 and 3000 bytes get blocks 23 and 24,
        // leaving 26 as the next free one. An empty file takes no block and shares its number with
        // its successor.
        extents.push_back(static_cast<std::uint32_t>(next_block));
        next_block += blocks_for(entry.second.size());
    }
    if (next_block > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error{"Cannot write a bootquill image of more than 2^32 blocks"};
    // In that example 26 is raised to 150, and the blocks in between stay zero.
    const auto total_blocks = std::max(static_cast<std::uint32_t>(next_block), minimum_blocks);

    ImageBuffer image{total_blocks};
    put_volume_descriptor(image, primary_descriptor_block, false, total_blocks);
    put_volume_descriptor(image, joliet_descriptor_block, true, total_blocks);
    // Type 255 ends the list of descriptors, so it has to follow the last of them.
    image.put_byte(terminator_block * block_size, 255);
    image.put_text(terminator_block * block_size + 1, standard_identifier);
    image.put_byte(terminator_block * block_size + 6, 1);
    put_path_table(image, primary_path_table_block, primary_root_block);
    put_path_table(image, joliet_path_table_block, joliet_root_block);

    // Both directories point to the same extents, so each content is stored once and only the
    // names differ.
    for (const auto& [root_block, joliet] :
         {std::pair{primary_root_block, false}, std::pair{joliet_root_block, true}})
    {
        auto offset = root_block * block_size;
        put_root_record(image, offset, root_block, self_identifier);
        put_root_record(image, offset + root_record_size, root_block, parent_identifier);
        offset += 2 * root_record_size;
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            const auto& [name, content] = entries[i];
            const auto identifier = joliet ? joliet_identifier(name) : iso9660_identifier(name);
            // The returned size places the next record directly behind this one. The zero byte
            // after the last record is what ends the walk in load.
            offset += put_record(image, offset, extents[i],
                                 static_cast<std::uint32_t>(content.size()), 0, identifier);
        }
    }

    for (std::size_t i = 0; i < entries.size(); ++i)
        image.put_text(std::size_t{extents[i]} * block_size, entries[i].second);
    return std::move(image).take();
}

void BootquillIso::save(const fs::path& path) const
{
    // The image is complete in memory before any file is created, so entries that cannot be
    // represented leave the target untouched.
    write_replacing(path, to_bytes());
}

// Appends to the entries already present, and a failure midway keeps those read up to then.
void BootquillIso::load(const fs::path& path)
{
    std::ifstream file{path, std::ios::in | std::ios::binary};
    if (!FileOps::instance().is_open(file))
        throw std::runtime_error{fmt::format("\"Failed to open file \"{}\" for reading: {}.\"",
                                             path.string(), std::strerror(errno))};
    file.seekg(0, std::ios::end);
    const auto end = file.tellg();
    file.seekg(0);
    // If the end cannot be determined, a size of zero makes the reader refuse every non-empty
    // range.
    ImageReader reader{file, end < 0 ? 0 : static_cast<std::uint64_t>(end)};

    // Byte 34816, or 17 * 2048. The descriptors are not searched, so an image with its Joliet
    // descriptor in another block is rejected.
    const std::uint64_t descriptor = joliet_descriptor_block * block_size;
    if (reader.byte_at(descriptor) != 2)
        throw std::runtime_error{"The Joliet volume descriptor is not in place."};
    if (reader.bytes_at(descriptor + 1, standard_identifier.size()) != standard_identifier)
        throw std::runtime_error{"The Joliet descriptor is malformed."};

    const auto root = reader.bytes_at(descriptor + 156, root_record_size);
    // Checks the record length, the directory flag and the one-byte zero name, which is the form
    // put_root_record writes.
    if (root[0] != root_record_size || root[25] != directory_flag || root[33] != 0)
        throw std::runtime_error{"The root directory record data is malformed."};
    std::uint32_t root_extent = 0;
    // Bytes 2 to 5 hold the little-endian half of the block number, read from the highest byte
    // down.
    for (int i = 5; i >= 2; --i)
        root_extent = (root_extent << 8) | static_cast<std::uint8_t>(root[i]);

    // The walk stays inside the root directory's one block, whatever the records claim.
    const std::uint64_t directory_end = std::uint64_t{root_extent} * block_size + block_size;
    // Skips the "." and ".." records, which take 34 bytes each.
    auto position = std::uint64_t{root_extent} * block_size + 2 * root_record_size;
    while (position < directory_end)
    {
        const auto length = reader.byte_at(position);
        if (length == 0)
            break;
        // The lower bound keeps the fixed fields inside the record and guarantees that the walk
        // moves forward; the upper one keeps the record inside the block.
        if (length < root_record_size || position + length > directory_end)
            throw std::runtime_error{"The root directory record data is malformed."};

        const auto extent = reader.le32_at(position + 2);
        const auto size = reader.le32_at(position + 10);
        auto content = reader.bytes_at(std::uint64_t{extent} * block_size, size);
        const auto identifier_size = reader.byte_at(position + 32);
        // The name has to end within its own record. With a length of 52, at most 19 identifier
        // bytes are accepted.
        if (33u + identifier_size > length)
            throw std::runtime_error{"The root directory record data is malformed."};
        const auto identifier = reader.bytes_at(position + 33, identifier_size);
        if (identifier_size % 2 != 0)
            throw std::runtime_error{fmt::format(
                "The size of {} is not even, which does not conform to u16 name format.",
                printable(identifier))};

        std::string name;
        // Takes the low byte of each two-byte unit, undoing joliet_identifier: 00 61 00 62 becomes
        // "ab".
        for (std::size_t i = 1; i < identifier.size(); i += 2)
            name += identifier[i];
        // Directory order is kept, so saving a loaded image writes the files in the same sequence.
        entries.emplace_back(std::move(name), std::move(content));
        position += length;
    }
}
} // namespace kestrovia
