// Everything below a folder as one comparable value, for tests that check what an operation left
// on disk (or that a failed one left nothing changed).
#pragma once

#include "support/file_text.h"

#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

namespace kestrovia::test
{
// The permission bits of the path itself (a symbolic link is not followed).
inline unsigned mode_of(const std::filesystem::path& path)
{
    struct stat st
    {
    };
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Everything below a root: relative path to "d <mode>", "f <mode> <content>" or "l <target>".
inline std::map<std::string, std::string> describe_tree(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator{root})
    {
        const auto relative = entry.path().lexically_relative(root).string();
        const auto mode = std::to_string(mode_of(entry.path()));
        if (entry.is_symlink())
            tree[relative] = "l " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[relative] = "d " + mode;
        else
            tree[relative] = "f " + mode + " " + read_text(entry.path());
    }
    return tree;
}
} // namespace kestrovia::test
