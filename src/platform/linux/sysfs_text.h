// Reading the one-line files of sysfs and procfs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrovia::platform::detail
{
// The file's first line without its line feed; empty when it cannot be read.
inline std::string first_line_of(const std::filesystem::path& path)
{
    std::ifstream file{path};
    std::string line;
    std::getline(file, line);
    return line;
}
} // namespace kestrovia::platform::detail
