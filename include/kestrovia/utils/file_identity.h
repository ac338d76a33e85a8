// Which file a name stands for: a rename of another file over the name changes it, a rewrite in
// place does not, so that a step that replaces a file by a rename can be told done or not after
// a crash.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrovia::utils
{
// "<device>:<inode>" of the file at `path`; none when it cannot be told (no such file, say).
std::optional<std::string> file_identity(const std::filesystem::path& path);
} // namespace kestrovia::utils
