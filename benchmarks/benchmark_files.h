// The test file that a copy benchmark moves, and the check that a copy of it is whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace kestrovia::benchmark
{
// A file of random bytes, the same for the same size.
inline void make_file(const std::filesystem::path& path, std::size_t mib)
{
    std::ofstream out{path, std::ios::binary};
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::mt19937_64 random{7};
    for (std::size_t i = 0; i < mib; ++i)
    {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
}

inline bool same_content(const std::filesystem::path& a, const std::filesystem::path& b)
{
    namespace fs = std::filesystem;
    if (!fs::exists(b) || fs::file_size(a) != fs::file_size(b))
        return false;
    std::ifstream in_a{a, std::ios::binary}, in_b{b, std::ios::binary};
    std::vector<char> buf_a(1 << 20), buf_b(1 << 20);
    while (in_a && in_b)
    {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            std::memcmp(buf_a.data(), buf_b.data(), static_cast<std::size_t>(in_a.gcount())) != 0)
            return false;
    }
    return true;
}
} // namespace kestrovia::benchmark
