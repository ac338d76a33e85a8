// The first-boot seed image that the guest's agent reads: an ISO 9660 image with Joliet names and
// the volume label "bqdata", modelled as an ordered list of files. The writer always produces one
// fixed layout without dates, so equal lists give equal images; the reader understands exactly
// that layout. An image is never under 300 KiB, since guests probe the label over a fixed span of
// the disc; it is written mode 0600 into a new file that replaces the old one only when complete,
// and every size the reader takes from a file is bounded by the file
// (golden image: tests/platform/backends/shared/golden/).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
class BootquillIso
{
public:
    // Appends the file, whatever files of that name there are already.
    void add_file(const std::string& name, const std::string& content);
    bool contains(const std::string& name) const;
    // The content of the first file of that name; std::runtime_error when there is none.
    std::string& at(const std::string& name);
    const std::string& at(const std::string& name) const;
    // The content of the first file of that name, added empty at the end when there is none.
    std::string& operator[](const std::string& name);
    // Removes the first file of that name; false when there is none.
    bool erase(const std::string& name);

    // The image as bytes. std::runtime_error for a list the layout cannot hold: an empty name or
    // one of more than 110 bytes, more files than one directory block takes, or a content or
    // image beyond 32-bit sizes.
    std::string to_bytes() const;
    // Writes the image to a new file beside `path` that then replaces it, so that a failure
    // leaves the previous image as it was.
    void save(const std::filesystem::path& path) const;
    // Appends the files of the image at `path`, in the order of its Joliet root directory.
    void load(const std::filesystem::path& path);

    const std::vector<std::pair<std::string, std::string>>& files() const noexcept
    {
        return entries;
    }

private:
    std::vector<std::pair<std::string, std::string>> entries; // name, content
};
} // namespace kestrovia
