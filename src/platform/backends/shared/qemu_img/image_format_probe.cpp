#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <istream>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrovia::backend
{
namespace
{
constexpr std::string_view qcow_magic{"QFI\xfb", 4};
// The qcow2 incompatible-feature bit of an image whose guest data lives in another file.
constexpr std::uint64_t external_data_file_bit = 1u << 2;
// Longer names are not file names the tools would open; the message shows a prefix.
constexpr std::uint32_t longest_shown_name = 1023;

// Up to `count` bytes at `offset`; fewer when the file ends before.
std::string read_at(const fs::path& image, std::uint64_t offset, std::size_t count)
{
    const auto stream = FileOps::instance().open_read(image, std::ios::binary);
    if (stream->fail())
        throw std::system_error{errno, std::generic_category(), image.string()};

    std::string bytes(count, '\0');
    stream->seekg(static_cast<std::streamoff>(offset));
    stream->read(bytes.data(), static_cast<std::streamsize>(count));
    if (stream->bad())
        throw std::system_error{errno, std::generic_category(), image.string()};
    bytes.resize(stream->eof() || stream->fail() ? static_cast<std::size_t>(stream->gcount())
                                                 : count);
    return bytes;
}

// A big-endian field of the header; bytes past its end read as zero.
std::uint64_t big_endian(std::string_view header, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) |
                (at + i < header.size() ? static_cast<unsigned char>(header[at + i]) : 0u);
    return value;
}

// The name as a message can show it: control and other non-printable bytes become '?'.
std::string printable(std::string text)
{
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

std::string format_of(std::string_view header)
{
    if (header.substr(0, 4) == qcow_magic)
        return big_endian(header, 4, 4) == 1 ? "qcow" : "qcow2";
    if (header.substr(0, 8) == "vhdxfile")
        return "vhdx";
    if (header.substr(0, 8) == "conectix")
        return "vpc";
    return "raw";
}
} // namespace

std::string probe_image_format(const fs::path& image)
{
    return format_of(read_at(image, 0, 512));
}

void check_self_contained_image(const fs::path& image)
{
    const auto header = read_at(image, 0, 512);
    const auto format = format_of(header);
    if (format != "qcow" && format != "qcow2")
        return;

    // Both versions keep the backing file's offset and length at the same place.
    if (const auto backing_offset = big_endian(header, 8, 8); backing_offset != 0)
    {
        const auto length = static_cast<std::uint32_t>(big_endian(header, 16, 4));
        const auto name = read_at(image, backing_offset, std::min(length, longest_shown_name));
        throw DependentImageException{
            fmt::format("The image {} names the backing file \"{}\"; images that depend on other "
                        "files are refused",
                        image.string(), printable(name))};
    }

    if (format == "qcow2" && big_endian(header, 4, 4) >= 3 &&
        (big_endian(header, 72, 8) & external_data_file_bit) != 0)
        throw DependentImageException{
            fmt::format("The image {} keeps its data in an external file; images that depend on "
                        "other files are refused",
                        image.string())};
}
} // namespace kestrovia::backend
