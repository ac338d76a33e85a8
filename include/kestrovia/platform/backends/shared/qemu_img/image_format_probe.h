// What an image file is, read from its own header without starting a process: the format that
// qemu-img is told, and whether the image would make it open other files of the host.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrovia::backend
{
// An image that refers to another file (a backing file or an external data file). A downloaded
// image like that would make the tools read whatever host file it names, so it is refused.
class DependentImageException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The qemu-img name of the image's format from its signature: "qcow2", "qcow", "vhdx", "vpc",
// and "raw" for anything else (a format that is read as raw never refers to another file).
// Throws std::system_error when the file cannot be read.
std::string probe_image_format(const std::filesystem::path& image);

// Throws DependentImageException when the header of a qcow or qcow2 image names a backing file or
// an external data file; std::system_error when the file cannot be read.
void check_self_contained_image(const std::filesystem::path& image);
} // namespace kestrovia::backend
