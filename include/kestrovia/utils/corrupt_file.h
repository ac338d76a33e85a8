// Keeping a state file that does not read: it moves (or is copied) aside as "<file>.corrupt", or
// "<file>.corrupt.N" when an earlier one is kept already, so that whoever mends it by hand finds
// every bad version.
#pragma once

#include <filesystem>
#include <string>

namespace kestrovia::utils
{
// The first of "<file>.corrupt", "<file>.corrupt.1", ... that does not exist yet.
std::filesystem::path corrupt_file_path(const std::filesystem::path& file);
// Renames the file to its corrupt name and returns that name.
std::filesystem::path move_corrupt_file_aside(const std::filesystem::path& file);
// Copies the file to its corrupt name, leaving it in place, and returns that name.
std::filesystem::path copy_corrupt_file_aside(const std::filesystem::path& file);
// A state file is never read or written through a symbolic link: a link in its place is moved
// aside (the link itself, not what it points to) and logged under `category`, and the caller
// goes on as if there were no file. True when there was a link.
bool move_link_aside(const std::filesystem::path& file, const std::string& category);
} // namespace kestrovia::utils
