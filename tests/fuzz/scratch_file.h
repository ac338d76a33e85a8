// A file of the fuzz target's own, in a temporary folder that lives as long as the process: the
// entry points that read state and image files get each input through it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrovia::fuzz
{
class ScratchFolder
{
public:
    ScratchFolder()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrovia-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }
    std::filesystem::path operator/(const std::string& name) const { return folder / name; }

    // Empties the folder, keeping the folder itself.
    void clear() const
    {
        for (const auto& entry : std::filesystem::directory_iterator{folder})
            std::filesystem::remove_all(entry.path());
    }

private:
    std::filesystem::path folder;
};

// The process's scratch folder, removed when the process ends normally.
inline const ScratchFolder& scratch()
{
    static const ScratchFolder folder;
    return folder;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        std::abort();
}
} // namespace kestrovia::fuzz
