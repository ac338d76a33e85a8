// One image file and what is known about it: a cached source image, or the copy an instance boots
// from. Shared by the image vault, the image hosts, the daemon and the backends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia
{
struct VMImage
{
    std::filesystem::path path;
    std::string id;
    std::string original_release;
    std::string current_release;
    std::string release_date;
    std::string os;
    std::vector<std::string> aliases;

    friend bool operator==(const VMImage&, const VMImage&) = default;
};
} // namespace kestrovia
