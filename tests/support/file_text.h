// The whole content of a file as bytes, a file made of given bytes, random bytes to fill one, and
// a file's mode, for tests that look at what was written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace kestrovia::test
{
// Empty when the file cannot be read.
inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream{path, std::ios::binary | std::ios::trunc} << text;
}
// Bytes that compress to nothing and repeat nowhere, the same for the same seed.
inline std::string random_bytes(std::size_t size, std::uint64_t seed)
{
    std::string bytes(size, '\0');
    std::mt19937_64 random{seed};
    for (std::size_t i = 0; i < size; i += sizeof(std::uint64_t))
    {
        const auto word = random();
        std::memcpy(bytes.data() + i, &word, std::min(sizeof word, size - i));
    }
    return bytes;
}

// The permission bits of the path itself (not of a link's target); 0 when it cannot be examined.
inline unsigned file_mode(const std::filesystem::path& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}
} // namespace kestrovia::test
